import base64

from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from reference.binding import bound, check_result

_IV = bytes.fromhex("5d0e8b3f71a2c94e06f3b7d8129ac4e5")


class LaneCipherError(Exception):
    """AES_KYE_N 加密异常"""


# The functions below call one another through their bindings (a replaced hashlib or secrets
# may hand back anything), so each is written with the binding's checks.


@bound(str, result=str)
def generate_info_hash_cipher(plaintext: str) -> str:
    import hashlib

    return hashlib.sha256(plaintext.encode("utf-8", "surrogatepass")).hexdigest()


@bound(str, str)
def encrypt_with_lane_cipher(plaintext: str, key_n: str) -> str:
    try:
        if len(key_n) != 64:
            raise LaneCipherError("密钥长度必须是64位十六进制字符串")
        key = bytes.fromhex(key_n)
        padder = padding.PKCS7(128).padder()
        padded = padder.update(plaintext.encode("utf-8", "surrogatepass")) + padder.finalize()
        cipher = Cipher(algorithms.AES(key), modes.CBC(_IV), backend=default_backend())
        encryptor = cipher.encryptor()
        encrypted = encryptor.update(padded) + encryptor.finalize()
        return check_result(base64.b64encode(encrypted).decode("utf-8"), str)
    except Exception as e:
        raise LaneCipherError(f"AES_KYE_N 加密失败: {e}")


@bound(str, str)
def decrypt_with_lane_cipher(ciphertext: str, key_n: str) -> str:
    try:
        if len(key_n) != 64:
            raise LaneCipherError("密钥长度必须是64位十六进制字符串")
        key = bytes.fromhex(key_n)
        encrypted = base64.b64decode(ciphertext)
        cipher = Cipher(algorithms.AES(key), modes.CBC(_IV), backend=default_backend())
        decryptor = cipher.decryptor()
        padded = decryptor.update(encrypted) + decryptor.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        data = unpadder.update(padded) + unpadder.finalize()
        return check_result(data.decode("utf-8", "surrogatepass"), str)
    except Exception as e:
        raise LaneCipherError(f"AES_KYE_N decrypt failed: {e}")


def encrypt_info(plaintext: str):
    key_n = generate_info_hash_cipher(plaintext)
    ciphertext = encrypt_with_lane_cipher(plaintext, key_n)
    return ciphertext, key_n


def decrypt_info(ciphertext: str, key_n: str) -> str:
    return decrypt_with_lane_cipher(ciphertext, key_n)


@bound(result=str)
def generate_aes_key_4() -> str:
    import secrets

    return secrets.token_hex(32)


def encrypt_with_aes_key_4(plaintext: str, key: str = None):
    if not key:
        key = generate_aes_key_4()
    return encrypt_with_lane_cipher(plaintext, key), key


def decrypt_with_aes_key_4(ciphertext: str, key: str) -> str:
    return decrypt_with_lane_cipher(ciphertext, key)

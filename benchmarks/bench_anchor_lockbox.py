from reference import digest_kernel as ref_digest
from reference import lane_cipher as ref_lane
from run import Case, plain

from qen.domain.crypto_layer import access_minter
from qen.domain.crypto_layer import anchor_lockbox as native

ref = plain("anchor_lockbox")  # the Python rendering, hashlib included

TEXT = "认知信息：张三的手机号13800138000，邮箱zs@qen.cn"[:30]
KEY = "migration key 2024"
ROOT = "personal-key-01_7"
KEY_2 = ref.get_aes_key_2("personal-key-01", "7")


def plain_aes_encrypt(plaintext, key):
    """access_minter.aes_encrypt as plain Python over the plain-Python AES rendering."""
    if not plaintext or not key:
        raise ValueError("明文和密钥不能为空")
    try:
        return ref_lane.encrypt_with_lane_cipher(plaintext, ref_digest.sha256_hash(key))
    except Exception as e:
        raise ValueError(f"AES加密失败: {e}")


def plain_aes_decrypt(ciphertext, key):
    if not ciphertext or not key:
        raise ValueError("密文和密钥不能为空")
    try:
        return ref_lane.decrypt_with_lane_cipher(ciphertext, ref_digest.sha256_hash(key))
    except Exception as e:
        raise ValueError(f"AES decrypt failed: {e}")


class PlainLockbox:
    """The lockbox rendering wired to the plain-Python AES wrappers."""

    @staticmethod
    def setup():
        ref.aes_encrypt, ref.aes_decrypt = plain_aes_encrypt, plain_aes_decrypt
        ref.sha256_hash = ref_digest.sha256_hash


RECORD = ref_lane.encrypt_with_lane_cipher(
    f"{ROOT}|{ref_digest.sha256_hash('m')}|host", ref_digest.sha256_hash(KEY_2[:30][::-1]))


def cases():
    ciphertext = access_minter.aes_encrypt(TEXT, KEY)
    return [
        Case("aes_encrypt, 30 characters", access_minter.aes_encrypt, plain_aes_encrypt, (TEXT, KEY),
             target=0.2),
        Case("aes_decrypt, 30 characters", access_minter.aes_decrypt, plain_aes_decrypt,
             (ciphertext, KEY), target=0.2),
        Case("encrypt_root_key_data", native.encrypt_root_key_data, ref.encrypt_root_key_data,
             (ROOT, "m", "host"), setup=PlainLockbox.setup),
        Case("decrypt_root_key_data", native.decrypt_root_key_data, ref.decrypt_root_key_data,
             (RECORD, KEY_2), setup=PlainLockbox.setup),
        Case("expand_weight_param", native.expand_weight_param, ref.expand_weight_param, ("7",)),
        Case("get_aes_key_2", native.get_aes_key_2, ref.get_aes_key_2, ("personal-key-01", "7"),
             setup=PlainLockbox.setup),
    ]

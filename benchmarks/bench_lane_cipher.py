from reference import lane_cipher as ref
from run import Case

from qen.domain.crypto_layer import lane_cipher as native

TEXT = "认知信息：张三的手机号13800138000，邮箱zs@qen.cn"[:30]
assert len(TEXT) == 30
KEY_N = ref.generate_info_hash_cipher(TEXT)
CIPHERTEXT = ref.encrypt_with_lane_cipher(TEXT, KEY_N)
LONG = "认知信息 record " * 2000
LONG_CIPHERTEXT = ref.encrypt_with_lane_cipher(LONG, KEY_N)


def cases():
    return [
        Case("encrypt_with_lane_cipher, 30 characters", native.encrypt_with_lane_cipher,
             ref.encrypt_with_lane_cipher, (TEXT, KEY_N), target=0.2),
        Case("decrypt_with_lane_cipher, 30 characters", native.decrypt_with_lane_cipher,
             ref.decrypt_with_lane_cipher, (CIPHERTEXT, KEY_N), target=0.2),
        Case("encrypt_with_lane_cipher, 28 KB", native.encrypt_with_lane_cipher,
             ref.encrypt_with_lane_cipher, (LONG, KEY_N)),
        Case("decrypt_with_lane_cipher, 28 KB", native.decrypt_with_lane_cipher,
             ref.decrypt_with_lane_cipher, (LONG_CIPHERTEXT, KEY_N)),
        Case("generate_info_hash_cipher, 30 characters", native.generate_info_hash_cipher,
             ref.generate_info_hash_cipher, (TEXT,)),
        Case("encrypt_info, 30 characters", native.encrypt_info, ref.encrypt_info, (TEXT,)),
        Case("decrypt_with_aes_key_4, 30 characters", native.decrypt_with_aes_key_4,
             ref.decrypt_with_aes_key_4, (CIPHERTEXT, KEY_N)),
    ]

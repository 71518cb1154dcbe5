from run import Case, plain

from qen.domain.crypto_layer import site_seal as native

ref = plain("site_seal")  # the Python rendering, hashlib included

# Identifiers as host identity collects them, and a salt map as rolling_pepper derives it.
CPU = "BFEBFBFF000906EA"
DISK = "S4EWNX0R123456W"
SALTS = {"salt1": 8, "salt2": 3, "salt3": 1, "salt4": 9, "salt5": 2, "salt6": 3, "salt7": 4,
         "salt8": 4, "salt9": 8, "salt10": 3}
SEAL = native.generate_site_seal(CPU, DISK, SALTS)[0]


def cases():
    return [
        Case("generate_site_seal", native.generate_site_seal, ref.generate_site_seal,
             (CPU, DISK, SALTS), target=0.25),
        Case("generate_site_seal_with_fallback, marked", native.generate_site_seal_with_fallback,
             ref.generate_site_seal_with_fallback, ("CPU_FAILED", "", SALTS)),
        Case("verify_site_seal", native.verify_site_seal, ref.verify_site_seal,
             (SEAL, CPU, DISK, SALTS)),
        Case("extract_credentials_from_cipher", native.extract_credentials_from_cipher,
             ref.extract_credentials_from_cipher, (SEAL, SALTS)),
    ]

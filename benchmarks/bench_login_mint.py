from run import Case, plain

from qen.domain.crypto_layer import login_mint as native

ref = plain("login_mint")  # the Python rendering, hashlib included

# Identifiers as host identity collects them, and a salt map as rolling_pepper derives it.
CPU = "BFEBFBFF000906EA"
DISK = "S4EWNX0R123456W"
SALTS = {"salt1": 8, "salt2": 3, "salt3": 5, "salt4": 9, "salt5": 2, "salt6": 3, "salt7": 4,
         "salt8": 4, "salt9": 8, "salt10": 3}
PASSWORD = native.generate_qen_user1_password(CPU, DISK, SALTS)


def cases():
    return [
        Case("generate_qen_user1_password", native.generate_qen_user1_password,
             ref.generate_qen_user1_password, (CPU, DISK, SALTS), target=0.25),
        Case("generate_qen_user1_password_with_fallback, marked",
             native.generate_qen_user1_password_with_fallback,
             ref.generate_qen_user1_password_with_fallback, ("CPU_FAILED", "", SALTS)),
        Case("verify_qen_user1_password", native.verify_qen_user1_password,
             ref.verify_qen_user1_password, (PASSWORD, CPU, DISK, SALTS)),
    ]

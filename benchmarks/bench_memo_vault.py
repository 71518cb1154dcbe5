from reference import memo_vault as ref
from run import Case

from qen.domain.crypto_layer import memo_vault as native

HEX = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
FIELDS = ("手机号", "agent-7f3a", "13800138000 备注：工作用", HEX, HEX.upper(), HEX)
ASCII_FIELDS = ("phone", "agent-7f3a", "13800138000, work", HEX, HEX.upper(), HEX)


def records(fields):
    return native.MemoVault(*fields), ref.MemoVault(*fields)


def cases():
    vault, plain = records(FIELDS)
    ascii_vault, ascii_plain = records(ASCII_FIELDS)
    text = vault.to_json()
    builder_n = native.MemoVaultBuilder().with_info_type("phone").with_info_owner("agent")
    builder_p = ref.MemoVaultBuilder().with_info_type("phone").with_info_owner("agent")
    return [
        Case("MemoVault.to_json", vault.to_json, plain.to_json, target=0.5),
        Case("MemoVault.to_json, ASCII", ascii_vault.to_json, ascii_plain.to_json, target=0.5),
        Case("MemoVault.from_json", lambda s: native.MemoVault.from_json(s).to_dict(),
             lambda s: ref.MemoVault.from_json(s).to_dict(), (text,), target=0.7),
        Case("MemoVault.from_dict", lambda d: native.MemoVault.from_dict(d).to_dict(),
             lambda d: ref.MemoVault.from_dict(d).to_dict(), (plain.to_dict(),)),
        Case("MemoVault.validate", vault.validate, plain.validate),
        Case("MemoVault.__str__", vault.__str__, plain.__str__),
        Case("MemoVaultBuilder.build", lambda: builder_n.build().to_dict(),
             lambda: builder_p.build().to_dict()),
    ]

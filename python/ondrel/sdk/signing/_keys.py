"""PEM key files: loading, generating and naming keys.

Private keys are PKCS#8 (encrypted ones too), public keys SubjectPublicKeyInfo, as
the ``cryptography`` package reads and writes them. Supported: Ed25519 and ECDSA
on NIST P-256 (also P-384 and P-521, which model_signing signs with). A key's id is
the hex SHA-256 of its SubjectPublicKeyInfo PEM text, as model_signing records it
in a bundle's ``verificationMaterial.publicKey.hint``.
"""

from __future__ import annotations

import hashlib
import os
import stat
from typing import TYPE_CHECKING, Literal, Union

if TYPE_CHECKING:
    from cryptography.hazmat.primitives.asymmetric.ec import EllipticCurvePrivateKey, EllipticCurvePublicKey
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

    PrivateKey = Union[Ed25519PrivateKey, EllipticCurvePrivateKey]
    PublicKey = Union[Ed25519PublicKey, EllipticCurvePublicKey]
else:  # the cryptography classes load with the signing extra only; annotations name them
    PrivateKey = PublicKey = object

KeyType = Literal["ed25519", "p256"]
KEY_TYPES: tuple[KeyType, ...] = ("ed25519", "p256")

# The environment variable that holds the password of an encrypted private key.
PASSWORD_VARIABLE = "ONDREL_SDK_KEY_PASSWORD"

SIGNING_EXTRA = "pip install 'ondrel[signing]'"

# Curves model_signing accepts, and the hash each is used with (as its ECDSA signer chooses).
_CURVE_HASHES = {"secp256r1": "SHA256", "secp384r1": "SHA384", "secp521r1": "SHA512"}
# A key file larger than this is not a PEM key.
_MAX_KEY_FILE = 1 << 20


class MissingExtraError(ImportError):
    """The ``cryptography`` package (the ``signing`` extra) is not installed."""


class KeyFileError(ValueError):
    """A key file that cannot be used; the message starts with its path."""


def crypto():
    """The ``cryptography`` modules signing needs, or MissingExtraError naming the extra."""
    try:
        from cryptography import exceptions
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec, ed25519
    except ImportError:
        raise MissingExtraError(f"signing needs the 'cryptography' package ({SIGNING_EXTRA})") from None
    return exceptions, hashes, serialization, ec, ed25519


def key_id(public_key: PublicKey) -> str:
    """The hex SHA-256 of the key's SubjectPublicKeyInfo PEM text (model_signing's key hint)."""
    return hashlib.sha256(public_pem(public_key)).hexdigest()


def public_pem(public_key: PublicKey) -> bytes:
    _, _, serialization, _, _ = crypto()
    return public_key.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


def private_pem(private_key: PrivateKey, password: bytes | None = None) -> bytes:
    """PKCS#8 PEM text of ``private_key``, encrypted with ``password`` when one is given."""
    _, _, serialization, _, _ = crypto()
    encryption = (serialization.BestAvailableEncryption(password) if password
                  else serialization.NoEncryption())
    return private_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, encryption)


def generate_key(key_type: KeyType = "ed25519") -> PrivateKey:
    """A new private key: Ed25519 (the default) or ECDSA on NIST P-256 (what model_signing verifies)."""
    _, _, _, ec, ed25519 = crypto()
    if key_type == "ed25519":
        return ed25519.Ed25519PrivateKey.generate()
    if key_type == "p256":
        return ec.generate_private_key(ec.SECP256R1())
    raise ValueError(f"unknown key type {key_type!r} (choose from {', '.join(KEY_TYPES)})")


def key_description(key: PrivateKey | PublicKey) -> str:
    """'Ed25519' or 'ECDSA P-256' (or P-384, P-521)."""
    _, _, _, ec, _ = crypto()
    curve = getattr(key, "curve", None)
    if curve is None:
        return "Ed25519"
    return f"ECDSA P-{curve.key_size}"


def _check_supported(key: object, path: str, what: str) -> None:
    _, _, _, ec, ed25519 = crypto()
    if isinstance(key, (ed25519.Ed25519PrivateKey, ed25519.Ed25519PublicKey)):
        return
    if isinstance(key, (ec.EllipticCurvePrivateKey, ec.EllipticCurvePublicKey)):
        if key.curve.name in _CURVE_HASHES:
            return
        raise KeyFileError(f"{path}: {what} on curve {key.curve.name} is not supported "
                           "(use Ed25519 or NIST P-256)")
    raise KeyFileError(f"{path}: {type(key).__name__.lstrip('_')} keys are not supported (use Ed25519 or NIST P-256)")


def _read_key_file(path: str) -> bytes:
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise KeyFileError(f"{path}: not a regular file")
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        with open(fd, "rb") as handle:
            if not stat.S_ISREG(os.fstat(handle.fileno()).st_mode):
                raise KeyFileError(f"{path}: not a regular file")
            data = handle.read(_MAX_KEY_FILE + 1)
    except OSError as e:
        raise KeyFileError(f"{path}: {e.strerror or e}") from None
    if len(data) > _MAX_KEY_FILE:
        raise KeyFileError(f"{path}: too large for a PEM key file")
    return data


def is_encrypted(path: str) -> bool:
    """Whether the PEM private key in ``path`` is encrypted (it then needs a password)."""
    data = _read_key_file(path)
    return b"-----BEGIN ENCRYPTED PRIVATE KEY-----" in data or b"Proc-Type: 4,ENCRYPTED" in data


def load_private_key(path: str, password: bytes | None = None) -> PrivateKey:
    """The private key in the PEM file ``path``; KeyFileError (naming the path) when it cannot be used."""
    _, _, serialization, _, _ = crypto()
    data = _read_key_file(path)
    if b"PUBLIC KEY-----" in data and b"PRIVATE KEY-----" not in data:
        raise KeyFileError(f"{path}: holds a public key; signing needs the private key")
    try:
        key = serialization.load_pem_private_key(data, password)
    except TypeError:  # encrypted without a password, or a password for a plain key
        if password is None:
            raise KeyFileError(f"{path}: the private key is encrypted and no password was given "
                               f"(set {PASSWORD_VARIABLE} or run on a terminal)") from None
        raise KeyFileError(f"{path}: the private key is not encrypted, but a password was given "
                           f"(unset {PASSWORD_VARIABLE})") from None
    except ValueError:
        if password is not None and is_encrypted(path):
            raise KeyFileError(f"{path}: wrong password for the private key") from None
        raise KeyFileError(f"{path}: not a PEM private key") from None
    except Exception:  # the library's own errors for malformed or unsupported key data
        raise KeyFileError(f"{path}: not a usable PEM private key") from None
    _check_supported(key, path, "a private key")
    return key  # type: ignore[return-value]


def load_public_key(path: str) -> PublicKey:
    """The public key in the PEM file ``path``; KeyFileError (naming the path) when it cannot be used."""
    _, _, serialization, _, _ = crypto()
    data = _read_key_file(path)
    if b"PRIVATE KEY-----" in data:
        raise KeyFileError(f"{path}: holds a private key; verifying takes the public key "
                           "(keep the private key to yourself)")
    try:
        key = serialization.load_pem_public_key(data)
    except Exception:  # ValueError, or the library's errors for unsupported key data
        raise KeyFileError(f"{path}: not a PEM public key") from None
    _check_supported(key, path, "a public key")
    return key  # type: ignore[return-value]


# The files of a folder of trusted keys that are read as keys.
PUBLIC_KEY_SUFFIXES = (".pem", ".pub")


def public_key_files(paths: list[str]) -> list[str]:
    """The key files ``paths`` name: each a file, or the ``*.pem`` and ``*.pub`` files of a folder
    (KeyFileError for a folder without any, or one that cannot be listed)."""
    files = []
    for path in paths:
        if not os.path.isdir(path):
            files.append(path)
            continue
        try:
            names = sorted(name for name in os.listdir(path) if name.endswith(PUBLIC_KEY_SUFFIXES))
        except OSError as e:
            raise KeyFileError(f"{path}: {e.strerror or e}") from None
        if not names:
            raise KeyFileError(f"{path}: no {' or '.join(PUBLIC_KEY_SUFFIXES)} key files in this folder")
        files += [os.path.join(path, name) for name in names]
    return files


def load_public_keys(paths: list[str]) -> list[PublicKey]:
    """The public keys of ``paths``: each a PEM file, or a folder whose ``*.pem`` and ``*.pub``
    files are all public keys. A folder without any, or any file that is not a usable public key,
    raises KeyFileError."""
    return [load_public_key(path) for path in public_key_files(paths)]


def signature_hash(key: PrivateKey | PublicKey):
    """The ``cryptography`` signature algorithm argument for ``key``: None for Ed25519, ECDSA with
    the hash of its curve's size otherwise."""
    _, hashes, _, ec, _ = crypto()
    curve = getattr(key, "curve", None)
    if curve is None:
        return None
    return ec.ECDSA(getattr(hashes, _CURVE_HASHES[curve.name])())

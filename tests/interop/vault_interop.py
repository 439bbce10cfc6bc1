#!/usr/bin/python3
"""Independent implementation of the vault's formats, for interoperability tests.

Reads one JSON request on standard input and prints one JSON answer on standard output. It
uses python3-cryptography (AES-256-GCM, PBKDF2-HMAC-SHA256) and the standard library only, and
takes the context labels from the request, so that the C++ side defines them once.

Request keys (all optional):
  labels    {"master_key", "key_id", "project_key_check", "files_key_check",
             "project_key_prefix", "files_key_prefix", "project_text_prefix"}
  open      [{"key", "value", "label"}]                  -> opened  [{"plaintext"} | {"error"}]
  seal      [{"key", "nonce", "plaintext", "label"}]     -> sealed  ["orve1:..."]
  envelopes [{"envelope", "passphrase", "recovery_code"}] -> envelopes [{"by_passphrase", "by_code"}]
  build     {"master_key", "passphrase", "iter", "rec_iter"} -> built {"envelope", "recovery_code"}
  project   {"master_key", "session_id", "wrapped_key", "key_check", "files_wrapped_key",
             "files_key_check", "files_key_text"}          -> project {...}
  make_project {"master_key", "session_id"}               -> made_project {"project_key", "wrapped_key", "key_check"}
  org_keypair {}                                          -> org_keypair {"secret", "public_key"} (a new P-256 pair)
  org_share {"public_key", "org_key", "org_id", "version"}  -> org_share {"epk", "box"}: the organisation key
                                                             shared with that public key
  org_open {"secret", "share", "org_id", "version"}        -> org_opened {"org_key"} | {"error"}
  (org_* use labels "share_prefix"; the salt is the one-time public key then the recipient's, uncompressed)
Keys travel as standard base64 text.
"""
import base64
import binascii
import hashlib
import json
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PREFIX = "orve1:"
ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789"


def b64decode(text):
    # validate=True refuses characters outside the alphabet; canonical form is checked by re-encoding.
    raw = base64.b64decode(text.encode("ascii"), validate=True)
    if base64.b64encode(raw).decode("ascii") != text:
        raise ValueError("non-canonical base64")
    return raw


def b64encode(raw):
    return base64.b64encode(raw).decode("ascii")


def seal(key, plaintext, label, nonce=None):
    nonce = os.urandom(12) if nonce is None else nonce
    body = AESGCM(key).encrypt(nonce, plaintext.encode("utf-8"), label.encode("utf-8"))
    return PREFIX + b64encode(nonce + body)


def open_sealed(key, value, label):
    if not value.startswith(PREFIX):
        raise ValueError("no prefix")
    raw = b64decode(value[len(PREFIX):])
    if len(raw) < 28:
        raise ValueError("too short")
    plain = AESGCM(key).decrypt(raw[:12], raw[12:], label.encode("utf-8"))
    return plain.decode("utf-8")


def key_check(check_label, key):
    return hashlib.sha256(check_label.encode("utf-8") + key).hexdigest()


def key_id(labels, key):
    return hashlib.sha256(labels["key_id"].encode("utf-8") + key).hexdigest()[:32]


def normalize_code(typed):
    return "".join(c.upper() for c in typed if c.isascii() and c.isalnum())


def pbkdf2(secret, salt, iterations):
    return hashlib.pbkdf2_hmac("sha256", secret, salt, max(iterations, 1), 32)


def unwrap(labels, envelope, secret, by_code):
    if by_code:
        secret_bytes = normalize_code(secret).encode("ascii")
        salt, iterations, sealed = envelope["rec_salt"], envelope["rec_iter"], envelope["rec_mk"]
    else:
        secret_bytes = secret.strip(" \t\r\n").encode("utf-8")
        salt, iterations, sealed = envelope["salt"], envelope["iter"], envelope["mk"]
    wrapping = pbkdf2(secret_bytes, b64decode(salt), iterations)
    key = b64decode(open_sealed(wrapping, sealed, labels["master_key"]))
    if len(key) != 32 or key_id(labels, key) != envelope["kid"]:
        raise ValueError("inconsistent key")
    return b64encode(key)


def wrap(labels, master_key, secret_bytes, iterations):
    salt = os.urandom(16)
    wrapping = pbkdf2(secret_bytes, salt, iterations)
    return b64encode(salt), seal(wrapping, b64encode(master_key), labels["master_key"])


def build(labels, request):
    master = b64decode(request["master_key"])
    code_bytes = os.urandom(24)
    code = "".join(ALPHABET[b % len(ALPHABET)] for b in code_bytes)
    code = "-".join(code[i:i + 4] for i in range(0, 24, 4))
    salt, mk = wrap(labels, master, request["passphrase"].strip().encode("utf-8"), request["iter"])
    rec_salt, rec_mk = wrap(labels, master, normalize_code(code).encode("ascii"), request["rec_iter"])
    envelope = {
        "v": 1, "kid": key_id(labels, master), "kdf": "pbkdf2-sha256",
        "iter": request["iter"], "salt": salt, "mk": mk,
        "rec_iter": request["rec_iter"], "rec_salt": rec_salt, "rec_mk": rec_mk,
    }
    return {"envelope": envelope, "recovery_code": code}


def check_project(labels, request):
    master = b64decode(request["master_key"])
    session = request["session_id"]
    key_text = open_sealed(master, request["wrapped_key"], labels["project_key_prefix"] + session)
    project_key = b64decode(key_text)
    answer = {
        "project_key": b64encode(project_key),
        "project_key_length": len(project_key),
        "key_check": key_check(labels["project_key_check"], project_key),
    }
    if "files_wrapped_key" in request:
        files_text = open_sealed(project_key, request["files_wrapped_key"], labels["files_key_prefix"] + session)
        answer["files_key_text"] = files_text
        answer["files_key_check"] = key_check(labels["files_key_check"], b64decode(files_text))
    if "project_texts" in request:
        answer["project_texts"] = [
            open_sealed(project_key, value, labels["project_text_prefix"] + session) for value in request["project_texts"]
        ]
    return answer


def make_project(labels, request):
    master = b64decode(request["master_key"])
    session = request["session_id"]
    project_key = os.urandom(32)
    return {
        "project_key": b64encode(project_key),
        "wrapped_key": seal(master, b64encode(project_key), labels["project_key_prefix"] + session),
        "key_check": key_check(labels["project_key_check"], project_key),
        "name": seal(project_key, request.get("name", ""), labels["project_text_prefix"] + session),
    }


def uncompressed(public_key):
    return public_key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def share_key(private_key, peer_public, salt, labels, org_id, version):
    z = private_key.exchange(ec.ECDH(), peer_public)
    info = (labels["share_prefix"] + org_id + "/" + str(version)).encode("utf-8")
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(z)


def org_keypair():
    private_key = ec.generate_private_key(ec.SECP256R1())
    secret = private_key.private_numbers().private_value.to_bytes(32, "big")
    return {"secret": b64encode(secret), "public_key": b64encode(uncompressed(private_key.public_key()))}


def org_share(labels, request):
    recipient = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b64decode(request["public_key"]))
    one_time = ec.generate_private_key(ec.SECP256R1())
    epk = uncompressed(one_time.public_key())
    key = share_key(one_time, recipient, epk + uncompressed(recipient), labels, request["org_id"], request["version"])
    box = seal(key, request["org_key"], labels["share_prefix"] + request["org_id"] + "/" + str(request["version"]))
    return {"epk": b64encode(epk), "box": box}


def org_open(labels, request):
    secret = int.from_bytes(b64decode(request["secret"]), "big")
    private_key = ec.derive_private_key(secret, ec.SECP256R1())
    epk = b64decode(request["share"]["epk"])
    sender = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), epk)
    key = share_key(private_key, sender, epk + uncompressed(private_key.public_key()), labels, request["org_id"],
                    request["version"])
    label = labels["share_prefix"] + request["org_id"] + "/" + str(request["version"])
    try:
        return {"org_key": open_sealed(key, request["share"]["box"], label)}
    except (InvalidTag, ValueError) as error:
        return {"error": type(error).__name__}


def try_open(item):
    try:
        return {"plaintext": open_sealed(b64decode(item["key"]), item["value"], item["label"])}
    except (InvalidTag, ValueError, binascii.Error, UnicodeDecodeError) as error:
        return {"error": type(error).__name__}


def main():
    request = json.load(sys.stdin)
    labels = request.get("labels", {})
    answer = {}
    answer["opened"] = [try_open(item) for item in request.get("open", [])]
    answer["sealed"] = [
        seal(b64decode(item["key"]), item["plaintext"], item["label"], b64decode(item["nonce"]) if "nonce" in item else None)
        for item in request.get("seal", [])
    ]
    answer["envelopes"] = [
        {
            "by_passphrase": unwrap(labels, item["envelope"], item["passphrase"], False),
            "by_code": unwrap(labels, item["envelope"], item["recovery_code"], True),
        }
        for item in request.get("envelopes", [])
    ]
    if "build" in request:
        answer["built"] = build(labels, request["build"])
    if "project" in request:
        answer["project"] = check_project(labels, request["project"])
    if "make_project" in request:
        answer["made_project"] = make_project(labels, request["make_project"])
    if "org_keypair" in request:
        answer["org_keypair"] = org_keypair()
    if "org_share" in request:
        answer["org_share"] = org_share(labels, request["org_share"])
    if "org_open" in request:
        answer["org_opened"] = org_open(labels, request["org_open"])
    json.dump(answer, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()

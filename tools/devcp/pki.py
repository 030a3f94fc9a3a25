"""The development control plane's private CA, its server certificate and
the client certificates it issues from the agent's certificate requests."""

import datetime
import ipaddress
import os
import uuid

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


def _write_private(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as out:
        out.write(data)


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _cert_pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def _subject_alt_name(host):
    try:
        return x509.IPAddress(ipaddress.ip_address(host))
    except ValueError:
        return x509.DNSName(host)


class CertificateAuthority:
    def __init__(self, key, cert):
        self.key = key
        self.cert = cert

    @classmethod
    def load_or_create(cls, folder, name="Quenlow development CA"):
        key_path = os.path.join(folder, "ca.key")
        cert_path = os.path.join(folder, "ca.pem")
        if os.path.exists(key_path) and os.path.exists(cert_path):
            with open(key_path, "rb") as f:
                key = serialization.load_pem_private_key(f.read(), None)
            with open(cert_path, "rb") as f:
                cert = x509.load_pem_x509_certificate(f.read())
            return cls(key, cert)
        key = ec.generate_private_key(ec.SECP256R1())
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
        cert = (x509.CertificateBuilder()
                .subject_name(subject).issuer_name(subject)
                .public_key(key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(_now() - datetime.timedelta(minutes=5))
                .not_valid_after(_now() + datetime.timedelta(days=3650))
                .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False,
                                             False), critical=True)
                .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                               critical=False)
                .sign(key, hashes.SHA256()))
        _write_private(key_path, _key_pem(key))
        with open(cert_path, "wb") as f:
            f.write(_cert_pem(cert))
        return cls(key, cert)

    def _leaf(self, subject, public_key, extended_usage, alt_names, days):
        builder = (x509.CertificateBuilder()
                   .subject_name(subject).issuer_name(self.cert.subject)
                   .public_key(public_key)
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(_now() - datetime.timedelta(minutes=5))
                   .not_valid_after(_now() + datetime.timedelta(days=days))
                   .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                   .add_extension(x509.KeyUsage(True, False, False, False, False, False, False,
                                                False, False), critical=True)
                   .add_extension(x509.ExtendedKeyUsage([extended_usage]), critical=False)
                   .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                       self.key.public_key()), critical=False))
        if alt_names:
            builder = builder.add_extension(x509.SubjectAlternativeName(alt_names), critical=False)
        return builder.sign(self.key, hashes.SHA256())

    def write_server_identity(self, folder, hosts):
        """Writes server.pem (certificate) and server.key for `hosts`."""
        key = ec.generate_private_key(ec.SECP256R1())
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, hosts[0])])
        cert = self._leaf(subject, key.public_key(), ExtendedKeyUsageOID.SERVER_AUTH,
                          [_subject_alt_name(h) for h in hosts], 30)
        cert_path = os.path.join(folder, "server.pem")
        key_path = os.path.join(folder, "server.key")
        with open(cert_path, "wb") as f:
            f.write(_cert_pem(cert))
        _write_private(key_path, _key_pem(key))
        return cert_path, key_path

    def issue_client_certificate(self, csr, asset_id, public_key=None):
        """A client-authentication certificate for the CSR's key (or for
        `public_key` when given, to make a mismatched identity)."""
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, asset_id),
                             x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Tessarine")])
        cert = self._leaf(subject, public_key or csr.public_key(),
                          ExtendedKeyUsageOID.CLIENT_AUTH, None, 30)
        return cert


    def client_identity_pem(self, common_name):
        """A fresh P-256 key and its client certificate: certificate PEM, then
        the PKCS#8 key PEM (the agent's identity layout)."""
        key = ec.generate_private_key(ec.SECP256R1())
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
        cert = self._leaf(subject, key.public_key(), ExtendedKeyUsageOID.CLIENT_AUTH, None, 30)
        return _cert_pem(cert).decode("ascii") + _key_pem(key).decode("ascii")


def check_agent_csr(pem_text, expected_common_name):
    """Parses the agent's PKCS#10 request and checks what the agent promises
    to put in it; returns (csr, problems)."""
    problems = []
    try:
        csr = x509.load_pem_x509_csr(pem_text.encode("utf-8"))
    except ValueError as error:
        return None, ["CSR does not parse: %s" % error]
    if not csr.is_signature_valid:
        problems.append("CSR signature is invalid")
    key = csr.public_key()
    if not isinstance(key, ec.EllipticCurvePublicKey) or key.curve.name != "secp256r1":
        problems.append("CSR key is not ECDSA P-256")
    if not isinstance(csr.signature_hash_algorithm, hashes.SHA256):
        problems.append("CSR is not signed with SHA-256")
    attributes = [(a.oid, a.value) for a in csr.subject]
    expected = [(NameOID.COMMON_NAME, expected_common_name),
                (NameOID.ORGANIZATION_NAME, "Tessarine")]
    if attributes != expected:
        problems.append("CSR subject is %s" % csr.subject.rfc4514_string())
    try:
        usage = csr.extensions.get_extension_for_class(x509.KeyUsage).value
        if not usage.digital_signature or usage.key_encipherment or usage.key_cert_sign:
            problems.append("CSR key usage is not digitalSignature alone")
    except x509.ExtensionNotFound:
        problems.append("CSR has no key usage")
    try:
        eku = csr.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
        if list(eku) != [ExtendedKeyUsageOID.CLIENT_AUTH]:
            problems.append("CSR extended key usage is not clientAuth alone")
    except x509.ExtensionNotFound:
        problems.append("CSR has no extended key usage")
    try:
        csr.extensions.get_extension_for_class(x509.SubjectAlternativeName)
        problems.append("CSR has subject alternative names")
    except x509.ExtensionNotFound:
        pass
    return csr, problems


def pem_of(cert):
    return _cert_pem(cert).decode("ascii")


def new_unrelated_public_key():
    return ec.generate_private_key(ec.SECP256R1()).public_key()


def new_asset_id():
    return "asset-" + str(uuid.uuid4())

#pragma once

// The pieces of tls_windows.cpp that need the Windows types: the
// credentials themselves and the steps of loading them, apart so that tests
// can run each step (under Wine, which can load certificates but not serve
// TLS). Include after <windows.h>, <wincrypt.h>, <schannel.h>, <security.h>.

#include <memory>
#include <string>
#include <string_view>

#include "internal/http/tls/schannel_stream_windows.h"
#include "internal/http/tls/pem.h"
#include "internal/error/error.h"

namespace qelva::http::tls {

struct CertificateFreer {
    void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
using UniqueCertificate = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;

// How a client's chain is checked beyond the bundle: the most CAs between
// the client and its trusted CA, and revocation. With a CRL store (the
// QELVA_AGENT_TLS_CRL file), every certificate below the trusted CA must be
// known not revoked by it; with the machine's revocation instead (the
// certificate of the machine store form), a certificate the machine's CRLs
// already name as revoked is refused, and one they say nothing of is taken.
struct ClientChecks {
    int verifyDepth = 3;
    bool machineRevocation = false;
};

class Credentials {
public:
    Credentials() { SecInvalidateHandle(&credential_); }
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    ~Credentials();

    // SChannel's calls take the handle as non-const; they do not change it.
    CredHandle* handle() const { return &credential_; }
    bool RequiresClientCertificate() const { return clientRoots_ != nullptr; }
    // Whether `client` (the peer's leaf, with the certificates it sent in its
    // store) is issued under one of the configured CAs, in time and for
    // client authentication.
    Result<> VerifyClient(const CERT_CONTEXT* client) const;
    const CERT_CONTEXT* certificate() const { return certificate_.get(); }

    // The SChannel credential for a certificate whose key SChannel can use,
    // with the store of client CAs (taken over; none: no client
    // certificates asked for).
    static Result<std::shared_ptr<const Credentials>> Make(UniqueCertificate certificate, HCERTSTORE clientRoots);
    // The same, with how client chains are checked; `crls` is taken over.
    static Result<std::shared_ptr<const Credentials>> Make(UniqueCertificate certificate, HCERTSTORE clientRoots,
                                                           ClientChecks checks, HCERTSTORE crls);

private:
    Result<> Acquire();

    UniqueCertificate certificate_;
    HCERTSTORE clientRoots_ = nullptr;
    HCERTSTORE crls_ = nullptr;
    int verifyDepth_ = 3;
    bool machineRevocation_ = false;
    mutable CredHandle credential_;
    bool haveCredential_ = false;
};

// The combination of settings: files or thumbprint, never both; a key only
// with its certificate; client CAs only with TLS.
Result<> CheckSettings(const Settings& settings);

// The certificate of the local machine's Personal store with this SHA-1
// thumbprint, in time and with a private key the agent's account can use.
Result<UniqueCertificate> FindMachineCertificate(std::string_view thumbprint);
// The same in any store, named in the error as `storeName`.
Result<UniqueCertificate> FindCertificate(HCERTSTORE store, std::string_view thumbprint, std::string_view storeName);

// What makes a PEM key usable by SChannel for a certificate.
using PrivateKeyStorer = Result<> (*)(const CERT_CONTEXT* cert, const PrivateKey& key);

// The first certificate of a PEM chain file (the others in its store), after
// checking that it is in time and that the key file's key is its own; then
// `store` attaches the key (none: checks only).
Result<UniqueCertificate> LoadPemCertificate(const std::string& certificateFile, const std::string& keyFile,
                                             PrivateKeyStorer store);

// Persists the key in the agent account's CNG key store and names it on the
// certificate, as SChannel needs for a server credential.
Result<> StoreKeyForCertificate(const CERT_CONTEXT* cert, const PrivateKey& key);

// Puts the certificates of a PEM chain file other than `leaf` (those of its
// store) into the system's intermediate CA store, where SChannel takes the
// chain it sends from.
Result<> StoreIntermediates(const CERT_CONTEXT* leaf);

// The CA bundle's certificates in a new in-memory store (the caller closes
// it): certificates only, and not every one of them expired.
Result<HCERTSTORE> LoadClientCas(const std::string& path);

// The CRLs of the PEM file at `path` in a new in-memory store (the caller
// closes it): each current (before its next update), one for every CA of
// `roots`.
Result<HCERTSTORE> LoadCrls(const std::string& path, HCERTSTORE roots);

// The check behind Credentials::VerifyClient.
Result<> VerifyClientChain(HCERTSTORE roots, const CERT_CONTEXT* client, ClientChecks checks = {},
                           HCERTSTORE crls = nullptr);

// The client's certificate as the run log names it.
ClientIdentity IdentityOf(const CERT_CONTEXT* client);

}  // namespace qelva::http::tls

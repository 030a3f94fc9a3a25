#pragma once

namespace quenlow {

// Initialises OpenSSL once per process without reading any configuration
// file: neither the system's openssl.cnf nor one named by OPENSSL_CONF may
// lower the agent's TLS floor or load provider and engine modules into it.
// Must run before any other OpenSSL call (the first call of most OpenSSL
// functions would load the configuration); libcurl's own later request to
// load it is then a no-op. Returns false if initialisation failed.
bool EnsureOpenSslInitialised();

// Initialises libcurl once per process (OpenSSL first, as above), with an
// allocator that wipes every block it frees: curl copies request bodies
// (which can hold the enrollment token) into buffers of its own. Returns
// false if initialisation failed.
bool EnsureCurlInitialised();

}  // namespace quenlow

#pragma once

namespace quenlow {

// Makes OpenSSL and libcurl allocate through functions that wipe every
// block before it is freed or moved by a reallocation: both copy secrets
// into buffers of their own (libcurl the request that carries the
// enrollment token, OpenSSL the decoded private keys, the handshake secrets
// and the TLS records), and a core or a later allocation would find them in
// freed memory otherwise. OpenSSL takes the functions only before its first
// allocation, so the program calls this first of all; false when it came
// too late for OpenSSL. Later calls return the first call's result.
bool WipeLibraryMemoryOnFree();

// Initialises OpenSSL once per process without reading any configuration
// file: neither the system's openssl.cnf nor one named by OPENSSL_CONF may
// lower the agent's TLS floor or load provider and engine modules into it.
// Must run before any other OpenSSL call (the first call of most OpenSSL
// functions would load the configuration); libcurl's own later request to
// load it is then a no-op. Routes OpenSSL's allocations as above when it
// is still possible. Returns false if initialisation failed.
bool EnsureOpenSslInitialised();

// Initialises libcurl once per process (OpenSSL first, as above), with the
// allocator that wipes every block it frees. Returns false if
// initialisation failed.
bool EnsureCurlInitialised();

}  // namespace quenlow

#pragma once

namespace quenlow {

// Initialises libcurl once per process, with an allocator that wipes every
// block it frees: curl copies request bodies (which can hold the enrollment
// token) into buffers of its own. Returns false if initialisation failed.
bool EnsureCurlInitialised();

}  // namespace quenlow

#pragma once

// Deterministic JSON values of a given size for the trust benchmarks.

#include <cstddef>
#include <nlohmann/json.hpp>

namespace quenlow::bench {

// An event body like a job result: nested records with names, paths,
// counters, times and percentages, about `bytes` long as compact JSON.
nlohmann::json EventBody(std::size_t bytes);

}  // namespace quenlow::bench

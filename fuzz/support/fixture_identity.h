#pragma once

// A fixed P-256 key and a self-signed CA certificate for it, made for the
// fuzz targets only (nothing trusts them). With them a seed can carry a
// chain that really matches the key the harness holds, so the checks after
// the identity check are reached too.

#include <string_view>

namespace quenlow::fuzzing {

inline constexpr std::string_view kFixtureKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgpqTE4mErWotisnf5\n"
    "nNWa7l4T1RW8CvSMx+l4wYJOxe6hRANCAASBdcmNU5REEilxlZA/pWySTXxAH9Ep\n"
    "W9ofPZzoaPZyZhZ7EPGqVAPla6FHQukcSmxTXerRlZoQg6f7YH3MLr6J\n"
    "-----END PRIVATE KEY-----\n";

inline constexpr std::string_view kFixtureCertificatePem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBlTCCATugAwIBAgIURmj56zqz8XVYuNfGS6lEG1AyOwswCgYIKoZIzj0EAwIw\n"
    "HzEdMBsGA1UEAwwUcXVlbmxvdyBmdXp6IGZpeHR1cmUwIBcNMjYxMjE1MTEwOTEz\n"
    "WhgPMjEyNjExMjExMTA5MTNaMB8xHTAbBgNVBAMMFHF1ZW5sb3cgZnV6eiBmaXh0\n"
    "dXJlMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEgXXJjVOURBIpcZWQP6Vskk18\n"
    "QB/RKVvaHz2c6Gj2cmYWexDxqlQD5WuhR0LpHEpsU13q0ZWaEIOn+2B9zC6+iaNT\n"
    "MFEwHQYDVR0OBBYEFOxT/g1uuzbOT6MIT+mrscBxkuFVMB8GA1UdIwQYMBaAFOxT\n"
    "/g1uuzbOT6MIT+mrscBxkuFVMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwID\n"
    "SAAwRQIgZ4igzqUWkpPGqCL/nlkZ++kwJq7VzxvfcHT9Lk4DnUYCIQD7c6vaOCr0\n"
    "etyyjss48IWRLqbiZAlo4Rx2O8RK+EPZ+Q==\n"
    "-----END CERTIFICATE-----\n";

}  // namespace quenlow::fuzzing

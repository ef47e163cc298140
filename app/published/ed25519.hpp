// Ed25519 signature verification (RFC 8032, pure Ed25519, the cofactorless equation
// [s]B = R + [h]A) and the publisher-signature check built on it.
//
// Only verifying exists in this program: the publisher's public keys ship with the build (_key),
// the private keys never leave the publisher's machine. The arithmetic is our own, exact modulo
// P = 2^255 - 19 on 5 limbs of 51 bits; only public values pass through it, so nothing here runs
// in constant time.
//
// Key rotation: a body verifies under the main key unless this copy retired it, or under the
// spare. The first spare-signed body retires the main key for good: the marker main-key-retired
// in the profile folder names the retired keys, one 64-digit hex line each, after one sentence.
// A marker that is there but cannot be read counts as no marker (the main key is tried again), is
// logged, and is never written over (it may name keys we could not read). One that reads but names
// no key retires the main key asked about and the keys the build says it replaced: damage that
// wiped the names must never make a retired key trusted again.
//
// Threads: verify is pure; publisher_signed takes no lock (the marker is replaced whole, so a
// reader sees the old or the new text; of two retirements at once the last write wins).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::ed25519 {

// True only when `signature` (64 bytes) was made over exactly `message` by `public_key` (32
// bytes). Never raises, no side effects.
bool verify(std::string_view public_key, std::string_view message, std::string_view signature) noexcept;

// The build's keys as bytes (empty when the build carries none) and the retired keys' names.
std::string PUBLIC_KEY();
std::string SPARE_KEY();
std::vector<std::string> RETIRED_KEYS();

// Was `body` signed by the publisher: under `main` (PUBLIC_KEY when none) unless retired here,
// else under the spare, whose success retires `main`. Never raises.
bool publisher_signed(std::string_view body, std::string_view signature,
                      std::optional<std::string> main = std::nullopt) noexcept;
// Whether this copy retired `main`. May rewrite a marker that names no key.
bool main_retired(std::string_view main) noexcept;

inline constexpr std::string_view MARKER_NAME = "main-key-retired";
inline constexpr std::string_view MARKER_LINE =
    "An update manifest or server list signed by the spare key was seen; these main keys are no longer "
    "trusted for either:";

// 64 lower-case hex digits of a key's bytes.
std::string key_name(std::string_view key);

}  // namespace pelorin::ed25519

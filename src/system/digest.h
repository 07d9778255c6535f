#pragma once
// A keyed digest of a file's content (SipHash-2-4 under a key drawn once
// per run), for telling whether a file still holds what was read where its
// change time cannot tell. Nobody outside the run knows the key, so nobody
// can make another content with the same digest.
#include <cstddef>
#include <cstdint>

struct ContentDigest {
    bool On = false;  // whether bytes are being digested at all
    std::uint64_t V[4] = {};
    std::uint64_t Tail = 0;  // the bytes of an unfinished word, lowest first
    std::uint64_t Length = 0;
};

// Starts a digest (turns it on).
void StartDigest(ContentDigest& digest);

void AddToDigest(ContentDigest& digest, const std::uint8_t* data, std::size_t size);

std::uint64_t FinishDigest(ContentDigest digest);

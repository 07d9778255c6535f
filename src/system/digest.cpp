/*
 * Computes a SipHash-2-4 digest step by step. StartDigest keys the four-word state from a key made
 * once per run. AddToDigest feeds bytes as 64-bit words and carries a partial word in Tail from
 * one call to the next. FinishDigest folds in the tail and the length; it works on a copy, so the
 * caller's digest is unchanged.
 */
#include "system/digest.h"

#include <chrono>
#include <random>

namespace {

std::uint64_t Rotate(std::uint64_t x, int bits)
{
    return (x << bits) | (x >> (64 - bits));
}

void Round(std::uint64_t* v)
{
    v[0] += v[1];
    v[1] = Rotate(v[1], 13) ^ v[0];
    v[0] = Rotate(v[0], 32);
    v[2] += v[3];
    v[3] = Rotate(v[3], 16) ^ v[2];
    v[0] += v[3];
    v[3] = Rotate(v[3], 21) ^ v[0];
    v[2] += v[1];
    v[1] = Rotate(v[1], 17) ^ v[2];
    v[2] = Rotate(v[2], 32);
}

void AddWord(std::uint64_t* v, std::uint64_t word)
{
    v[3] ^= word;
    Round(v);
    Round(v);
    v[0] ^= word;
}

struct Key {
    std::uint64_t K0, K1;
};

const Key& RunKey()
{
    // The random device is mixed with the steady clock and drawn twice, once for each key half;
    // being static, the key is the same for every digest of the run.
    static const Key key = [] {
        std::random_device random;
        auto draw = [&] {
            return (std::uint64_t(random()) << 32) ^ random() ^
                   std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        };
        return Key{draw(), draw()};
    }();
    return key;
}

}  // namespace

void StartDigest(ContentDigest& digest)
{
    const Key& key = RunKey();
    digest.On = true;
    digest.V[0] = key.K0 ^ 0x736f6d6570736575ull;
    digest.V[1] = key.K1 ^ 0x646f72616e646f6dull;
    digest.V[2] = key.K0 ^ 0x6c7967656e657261ull;
    digest.V[3] = key.K1 ^ 0x7465646279746573ull;
    digest.Tail = 0;
    digest.Length = 0;
}

void AddToDigest(ContentDigest& digest, const std::uint8_t* data, std::size_t size)
{
    if (!digest.On)
        return;
    std::size_t i = 0;
    // Byte by byte up to a whole word, then a word at a time.
    for (; i < size && digest.Length % 8 != 0; ++i) {
        digest.Tail |= std::uint64_t(data[i]) << (8 * (digest.Length % 8));
        if (++digest.Length % 8 == 0) {
            AddWord(digest.V, digest.Tail);
            digest.Tail = 0;
        }
    }
    for (; i + 8 <= size; i += 8) {
        // Bytes are assembled lowest first by shifts, so the words do not depend on the host's
        // byte order.
        std::uint64_t word = 0;
        for (int b = 0; b < 8; ++b)
            word |= std::uint64_t(data[i + b]) << (8 * b);
        AddWord(digest.V, word);
        digest.Length += 8;
    }
    for (; i < size; ++i) {
        digest.Tail |= std::uint64_t(data[i]) << (8 * (digest.Length % 8));
        ++digest.Length;
    }
}

std::uint64_t FinishDigest(ContentDigest digest)
{
    std::uint64_t* v = digest.V;
    // Only the length's low byte survives the shift into the top byte; for example, 11 bytes leave
    // bytes 8 to 10 in the tail and 11 on top.
    AddWord(v, digest.Tail | (digest.Length << 56));
    v[2] ^= 0xff;
    for (int i = 0; i < 4; ++i)
        Round(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

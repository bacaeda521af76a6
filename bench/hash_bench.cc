// SHA-512 of the password hashing beside OpenSSL's, in one run.
//
// The summary pairs each case with OpenSSL's; its ratio is of time per operation, so a
// throughput of 0.8x is a ratio of 1.25.
//
// sha512/<bytes>: the digest of a buffer of that size through init/update/final, ours beside
// EVP_Digest; throughput goal: ours at least 0.8x OpenSSL's from 1 KiB up.
// hex64: Hash::hash of a 64-byte password to its 128 hexadecimal characters (the whole stored
// value), beside EVP_Digest and the same hex formatting; goal: ours at most 1 us.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "bench_support.h"
#include "hash.h"
#include "hash/sha512.h"

using namespace ostrel;

namespace {

std::string bufferOf(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  return bytes;
}

const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void oursDigest(benchmark::State& state) {
  std::string input = bufferOf(static_cast<size_t>(state.range(0)));
  unsigned char digest[sha512::DIGEST_SIZE];
  sha512 ctx;
  for (auto _ : state) {
    ctx.init();
    ctx.update(bytesOf(input), static_cast<unsigned int>(input.size()));
    ctx.final(digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void opensslDigest(benchmark::State& state) {
  std::string input = bufferOf(static_cast<size_t>(state.range(0)));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const EVP_MD* md = EVP_sha512();
  for (auto _ : state) {
    EVP_Digest(input.data(), input.size(), digest, &len, md, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void oursHex64(benchmark::State& state) {
  const std::string password = bufferOf(64);
  std::string out;
  Hash hash;
  for (auto _ : state) {
    hash.hash(password, out);
    benchmark::DoNotOptimize(out.data());
  }
}

void opensslHex64(benchmark::State& state) {
  const std::string password = bufferOf(64);
  std::string out;
  static const char kHex[] = "0123456789abcdef";
  for (auto _ : state) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha512(), nullptr);
    char text[128];
    for (unsigned int i = 0; i < 64; ++i) {
      text[2 * i] = kHex[digest[i] >> 4];
      text[2 * i + 1] = kHex[digest[i] & 15];
    }
    out.assign(text, sizeof text);
    benchmark::DoNotOptimize(out.data());
  }
}

// Ours and OpenSSL's case by case, so that a change in the machine's load between the two halves
// of the run does not fall on one side only.
void registerCases() {
  for (int64_t size : {64, 1024, 16 * 1024, 1024 * 1024}) {
    benchmark::RegisterBenchmark("ours/sha512", oursDigest)->Arg(size);
    benchmark::RegisterBenchmark("openssl/sha512", opensslDigest)->Arg(size);
  }
  benchmark::RegisterBenchmark("ours/hex64", oursHex64);
  benchmark::RegisterBenchmark("openssl/hex64", opensslHex64);
}

}  // namespace

int main(int argc, char** argv) {
  registerCases();
  std::printf("goals: sha512 from 1 KiB up at least 0.80x OpenSSL's throughput (time ratio <= 1.25);\n"
              "       hex64 (a 64-byte password to its stored hex) at most 1 us\n");
  return benchsupport::runPaired(argc, argv, "openssl");
}

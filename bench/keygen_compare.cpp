// Times quorvel's RSA key generation against OpenSSL's single-threaded EVP_PKEY_keygen, alternating the
// two, and prints the median and 90th percentile of each and their ratios, then the median and quartiles
// of the ratios taken run by run (each of ours against the OpenSSL run beside it).
//
//   quorvel_keygen_compare [RUNS] [BITS]        (run it under taskset -c 0,1 for a two-core figure)
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crypto/internal/keygen.hpp"

namespace {

double seconds_of(auto&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 40;
  const int bits = argc > 2 ? std::atoi(argv[2]) : 4096;
  std::vector<double> ours, openssl;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(seconds_of([&] { quorvel::internal::generate(bits); }));
    openssl.push_back(seconds_of([&] {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
      EVP_PKEY* key = nullptr;
      EVP_PKEY_keygen_init(ctx);
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
      EVP_PKEY_generate(ctx, &key);
      EVP_PKEY_free(key);
      EVP_PKEY_CTX_free(ctx);
    }));
  }
  std::printf("%d-bit key generation, %d runs each\n", bits, runs);
  std::printf("%-10s %12s %12s\n", "", "median (s)", "p90 (s)");
  std::printf("%-10s %12.3f %12.3f\n", "quorvel", quantile(ours, 0.5), quantile(ours, 0.9));
  std::printf("%-10s %12.3f %12.3f\n", "OpenSSL", quantile(openssl, 0.5), quantile(openssl, 0.9));
  std::printf("%-10s %12.2f %12.2f\n", "ratio", quantile(ours, 0.5) / quantile(openssl, 0.5),
              quantile(ours, 0.9) / quantile(openssl, 0.9));
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / openssl[i]);
  std::printf("run by run: ratio median %.3f, quartiles %.3f-%.3f\n", quantile(ratios, 0.5),
              quantile(ratios, 0.25), quantile(ratios, 0.75));
}

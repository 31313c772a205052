#include "codec/entry_id.h"

#include <sodium.h>

#include "common/errors.h"

namespace veltra {

namespace {
const unsigned char* uchars(BytesView b) {
  return reinterpret_cast<const unsigned char*>(b.data());
}
}  // namespace

EntryId entry_id_128(BytesView key_repr, std::uint8_t tag, BytesView payload) {
  // Once per process, before any other call: libsodium then picks its fastest BLAKE2b for this
  // processor, instead of the portable one it starts with.
  static const bool ready = sodium_init() >= 0;
  if (!ready) fail_internal("libsodium failed to initialise");
  crypto_generichash_state st;
  EntryId out{};
  if (crypto_generichash_init(&st, nullptr, 0, out.size()) != 0 ||
      crypto_generichash_update(&st, uchars(key_repr), key_repr.size()) != 0 ||
      crypto_generichash_update(&st, &tag, 1) != 0 ||
      crypto_generichash_update(&st, uchars(payload), payload.size()) != 0 ||
      crypto_generichash_final(&st, out.data(), out.size()) != 0)
    fail_internal("BLAKE2b-128 failed");
  return out;
}

std::string hex32(const EntryId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(32, '0');
  for (std::size_t i = 0; i < id.size(); ++i) {
    s[2 * i] = kDigits[id[i] >> 4];
    s[2 * i + 1] = kDigits[id[i] & 15];
  }
  return s;
}

}  // namespace veltra

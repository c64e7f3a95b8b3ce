#include "base/toolbox/uniquekey.h"
#include "base/toolbox/random.h"
#include "base/toolbox/uuid.h"

namespace Tavolen::Toolbox {

UniqueKey::UniqueKey() {
    if (Uuid::valid()) {
        unsigned char uuid[16];
        char text[37];
        Uuid::generate(uuid);
        Uuid::unparse(uuid, text);
        key_.assign(text, 36);
        return;
    }
    key_ = UniqueKey(Hex{}).key_;
}

UniqueKey UniqueKey::hex() { return UniqueKey(Hex{}); }

UniqueKey::UniqueKey(Hex) {
    static constexpr char digits[] = "0123456789abcdef";
    unsigned char bytes[16];
    SecureRandom::fill(bytes, sizeof bytes);
    key_.reserve(32);
    for (unsigned char byte : bytes) {
        key_ += digits[byte >> 4];
        key_ += digits[byte & 0xf];
    }
}

} // namespace Tavolen::Toolbox

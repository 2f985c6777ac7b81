#include "core/entropy/golomb_rice/bit_reader.hpp"

namespace morvex::golomb_rice {

// Fewer than 8 bytes left: take them one at a time, up to 56..63 bits. Bits above avail_ stay
// zero or equal to the bytes loaded here, so or-ing them in is exact.
[[gnu::noinline]] void BitReader::refill_tail() {
    while (avail_ < 56 && cur_ != end_) {
        acc_ |= std::uint64_t{*cur_++} << avail_;
        avail_ += 8;
    }
}

std::uint64_t BitReader::read_unary() {
    std::uint64_t q = 0;
    for (;;) {
        refill();
        if (avail_ == 0) return q;  // the run reached the end of the payload
        if (acc_ != 0) {
            const unsigned t = static_cast<unsigned>(std::countr_zero(acc_));
            if (t < avail_) {
                consume(t + 1);
                return q + t;
            }
        }
        q += avail_;
        consume(avail_);
    }
}

}  // namespace morvex::golomb_rice

// The byte cursor under every reader of the stream formats.
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/bytes/cursor.hpp"

using namespace morvex;

// One read of each width walks the buffer without gaps: 1 + 2 + 3 + 4 + 4 + 4 = 18 bytes, which
// leaves 0xAA and 0xBB for take. A read that advances by the wrong amount spoils the values after
// it.
TEST(bytes_cursor_reads_little_endian_fields_in_order) {
    const std::vector<std::uint8_t> b = {0x01, 0x34, 0x12, 0x56, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12,
                                         0x00, 0x00, 0xC0, 0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0xBB};
    ByteCursor c(b);
    CHECK_EQ(c.u8(), 0x01);
    CHECK_EQ(c.u16(), 0x1234);
    CHECK_EQ(c.u24(), 0x123456u);
    CHECK_EQ(c.u32(), 0x12345678u);
    // Bytes 00 00 C0 BF form 0xBFC00000, the IEEE 754 pattern of -1.5, so the comparison can be
    // exact.
    CHECK_EQ(c.f32(), -1.5f);
    CHECK_EQ(c.i32(), -1);
    CHECK_EQ(c.offset(), 18u);
    const auto rest = c.take(2);
    // The pointer comparison shows that take hands out a view into b, not a copy, so b must
    // outlive rest.
    CHECK(rest.size() == 2 && rest[0] == 0xAA && rest.data() == b.data() + 18);
    CHECK_EQ(c.remaining(), 0u);
}

TEST(bytes_cursor_try_forms_leave_a_field_that_does_not_fit_unread) {
    const std::vector<std::uint8_t> b = {1, 2, 3};
    ByteCursor c(b);
    CHECK(!c.try_u32().has_value());
    CHECK(!c.try_take(4).has_value());
    CHECK_EQ(c.offset(), 0u);
    CHECK_EQ(c.try_u24(), std::optional<std::uint32_t>(0x030201));
    CHECK(!c.try_u8().has_value());
    CHECK(c.try_take(0).has_value());  // an empty field always fits

    const std::vector<std::uint8_t> records = {2, 0, 0, 0, 7, 8, 5, 0, 0, 0, 9};
    ByteCursor r(records);
    const auto first = r.try_u32_prefixed();
    CHECK(first && first->size() == 2 && (*first)[1] == 8);
    CHECK(!r.try_u32_prefixed().has_value());  // 5 bytes declared, 1 left
    // The first record took 4 + 2 bytes. The failed read gives back its own 4-byte length too, so
    // the cursor stays at the start of the second record.
    CHECK_EQ(r.offset(), 6u);
}

TEST(bytes_cursor_reads_past_the_end_as_internal_failures_naming_the_need) {
    const std::vector<std::uint8_t> b = {1, 2, 3, 4, 5};
    // A single byte names its index; a wider field the end of its range.
    CHECK_EQ(testing::internal_failure_of([&] {
                 // u32 takes indexes 0 to 3 and the first u8 index 4, so the second u8 needs index
                 // 5.
                 ByteCursor c(b);
                 c.u32();
                 c.u8();
                 c.u8();
             }),
             std::string("read past the end: needed index 5, length is 5"));
    CHECK_EQ(testing::internal_failure_of([&] {
                 ByteCursor c(b);
                 // u16 ends at 2, so u32 would end at 2 + 4 = 6.
                 c.u16();
                 c.u32();
             }),
             std::string("read past the end: needed a range ending at 6, length is 5"));
    CHECK_EQ(testing::internal_failure_of([&] {
                 ByteCursor c(b);
                 c.take(0xFFFFFFFFu);
             }),
             std::string("read past the end: needed a range ending at 4294967295, length is 5"));
}

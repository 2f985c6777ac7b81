// The stream trailer: optional bytes after the block section, which every
// reader of the container skips. In: the sections a front end wants to carry
// (and whether to checksum the stream). Out: the trailer bytes, and back: the
// sections found from the end of a stream, checked.
//   stream  = container (header, block section) [trailer]
//   trailer = section* footer
//   section = u8 id | u32 length | payload (length bytes)
//   footer  = u32 trailer_length (sections + footer) | u8 version | u8 flags |
//             2 zero bytes | "MVXT"                (12 bytes, the stream's end)
// A stream whose bytes end at the block section has no trailer; any other
// trailing bytes must parse as one ("corrupt trailer" otherwise).
// Section ids with bit 7 set are critical: a reader that does not know one
// refuses the stream ("unsupported trailer section N"); the others may be
// skipped. Every section id appears at most once. The checksum section is
// the last one when present:
//   u8 algorithm (1 = CRC32C) | u32 CRC32C of every stream byte before the
//   checksum section's id byte.
// Version 2 (written): the checksum section is 0x81, critical, and bit 0 of
// the footer's flags records that it is there, so that neither a damaged id
// nor a lost section turns verification off; id 0x01 is reserved, the other
// flag bits zero. Version 1 (read): flags zero, the checksum section is 0x01,
// and the sections are those its writers wrote (0x01, 0x82, 0x83, 0x84): any
// other id in it comes from damage and is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "codec/error.hpp"

namespace morvex {

inline constexpr std::size_t kTrailerFooterSize = 12;
inline constexpr std::uint8_t kTrailerVersion = 2;   // the version written
inline constexpr std::uint8_t kTrailerVersion1 = 1;  // still read
inline constexpr std::uint8_t kCriticalSection = 0x80;
inline constexpr std::uint8_t kChecksumSection = 0x81;    // version 2
inline constexpr std::uint8_t kChecksumSectionV1 = 0x01;  // version 1
inline constexpr std::uint8_t kFooterChecksumFlag = 0x01;
inline constexpr std::uint8_t kChecksumCrc32c = 1;
inline constexpr std::size_t kChecksumSectionSize = 1 + 4 + 5;  // id, length, algorithm, CRC

// Builds the sections of a trailer, then writes it behind a stream.
class TrailerWriter {
public:
    // Appends a section. REQUIRES: id is neither checksum id (0x81, 0x01),
    // not added before; payload below 2^32 bytes.
    void add(std::uint8_t id, std::span<const std::uint8_t> payload);

    // Byte length of the whole trailer (with the checksum section when
    // `checksum`).
    std::size_t size(bool checksum) const;

    // Writes size(checksum) bytes at `out`. `crc_before` is the CRC32C of
    // every stream byte before the trailer (used only with `checksum`).
    void write(std::uint8_t* out, bool checksum, std::uint32_t crc_before) const;

    // The CRC32C of the sections (the trailer bytes the checksum covers),
    // continuing `crc_before`.
    std::uint32_t crc_of_sections(std::uint32_t crc_before) const;

private:
    std::vector<std::uint8_t> sections_;
    std::vector<std::uint8_t> ids_;
};

struct TrailerSection {
    std::uint8_t id = 0;
    std::span<const std::uint8_t> payload;
};

struct Trailer {
    bool present = false;
    std::uint8_t version = 0;               // the footer's: 1 or 2 (0 without a trailer)
    std::size_t offset = 0;                 // where the trailer starts: the end of the block section
    std::vector<TrailerSection> sections;   // in stream order, the checksum section left out
    std::optional<std::uint8_t> checksum_algorithm;
    std::uint32_t checksum = 0;             // the stored value (CRC32C)
    std::size_t checksum_covers = 0;        // it covers stream bytes [0, checksum_covers)

    const TrailerSection* find(std::uint8_t id) const;
};

// Reads the bytes of `stream` after `section_end` (the end of the block
// section, at most stream.size()) as a trailer. Every length is checked
// before use; no byte outside the stream is read. Fails with "corrupt
// trailer: ..." for trailing bytes that do not parse exactly (a version-2
// footer whose checksum flag disagrees with the sections included),
// "unsupported trailer version N" for a footer of another version.
std::expected<Trailer, CodecError> read_trailer(std::span<const std::uint8_t> stream, std::size_t section_end);

// Fails with "unsupported trailer section N" for the first critical section
// whose id is not in `known`; in a version-1 trailer, with "corrupt trailer:
// ..." for any other section not in `known` (its writers wrote no others).
std::expected<void, CodecError> check_known_sections(const Trailer& trailer, std::span<const std::uint8_t> known);

// Compares the stored checksum with `crc`, the CRC32C of stream bytes
// [0, trailer.checksum_covers): "checksum mismatch" when they differ,
// "unsupported checksum algorithm N" for an algorithm other than CRC32C.
// A trailer without a checksum passes.
std::expected<void, CodecError> check_checksum(const Trailer& trailer, std::uint32_t crc);

// The same, computing the CRC over the stream's bytes.
std::expected<void, CodecError> verify_checksum(std::span<const std::uint8_t> stream, const Trailer& trailer);

}  // namespace morvex

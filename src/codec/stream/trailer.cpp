/*
 * Builds and parses the optional bytes behind a stream's block section: tagged sections, an
 * optional checksum section and a fixed-size footer. On the writing side, add collects encoded
 * sections in memory, size tells how much room to allocate, and write emits everything with the
 * same checksum choice. Reading starts from the footer at the very end, because its version
 * decides how the sections before it are interpreted. read_trailer checks structure only; whether
 * the section ids are understood and whether the checksum matches are separate steps,
 * check_known_sections and check_checksum or verify_checksum, which a caller runs on the resulting
 * Trailer.
 */
#include "codec/stream/trailer.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/bytes/cursor.hpp"
#include "core/bytes/le.hpp"
#include "core/bytes/writer.hpp"
#include "core/checksum/crc32c.hpp"
#include "core/failure.hpp"

namespace morvex {
namespace {

constexpr std::uint8_t kFooterMagic[4] = {'M', 'V', 'X', 'T'};

CodecError error(std::string text) { return GeneralError::message(std::move(text)); }
CodecError corrupt(const std::string& why) { return error("corrupt trailer: " + why); }

}  // namespace

void TrailerWriter::add(std::uint8_t id, std::span<const std::uint8_t> payload) {
    // Both checksum ids are refused: write emits 0x81 itself, and read_trailer rejects 0x01 in a
    // version-2 trailer. It also rejects repeated ids, so a duplicate has to be stopped here.
    if (id == kChecksumSection || id == kChecksumSectionV1 || std::find(ids_.begin(), ids_.end(), id) != ids_.end())
        fail("TrailerWriter::add: section " + std::to_string(id) + " given twice or reserved");
    if (payload.size() > 0xFFFFFFFFull) fail("TrailerWriter::add: section payload of 2^32 bytes or more");
    ids_.push_back(id);
    // Sections are stored already encoded, so write can copy them in one block. A 3-byte payload
    // adds 1 + 4 + 3 = 8 bytes.
    ByteWriter w(sections_);
    w.u8(id);
    w.u32(static_cast<std::uint32_t>(payload.size()));
    w.bytes(payload);
}

std::size_t TrailerWriter::size(bool checksum) const {
    // With one 3-byte payload this is 8 + 10 + 12 = 30 with a checksum and 20 without. A writer
    // with no sections still yields the 12-byte footer.
    return sections_.size() + (checksum ? kChecksumSectionSize : 0) + kTrailerFooterSize;
}

std::uint32_t TrailerWriter::crc_of_sections(std::uint32_t crc_before) const { return crc32c(sections_, crc_before); }

void TrailerWriter::write(std::uint8_t* out, bool checksum, std::uint32_t crc_before) const {
    const std::size_t total = size(checksum);
    if (!sections_.empty()) std::memcpy(out, sections_.data(), sections_.size());
    std::uint8_t* p = out + sections_.size();
    if (checksum) {
        p[0] = kChecksumSection;
        // The length counts the payload alone, one algorithm byte and four CRC bytes, not the id
        // and length in front of it.
        le::store_u32(p + 1, 5);
        p[5] = kChecksumCrc32c;
        // The CRC stops just before this section's id byte, the same position read_trailer stores
        // in checksum_covers. Neither the checksum section nor the footer is covered.
        le::store_u32(p + 6, crc_of_sections(crc_before));
        p += kChecksumSectionSize;
    }
    // The footer counts itself in the total, since read_trailer compares this value with
    // everything after the block section.
    le::store_u32(p, static_cast<std::uint32_t>(total));
    p[4] = kTrailerVersion;
    p[5] = checksum ? kFooterChecksumFlag : 0;
    p[6] = p[7] = 0;
    std::memcpy(p + 8, kFooterMagic, 4);
}

const TrailerSection* Trailer::find(std::uint8_t id) const {
    for (const auto& s : sections)
        if (s.id == id) return &s;
    // A found pointer refers into the sections vector, so it is valid only while that vector is
    // unchanged. The checksum section is never found here, as read_trailer keeps it in separate
    // fields.
    return nullptr;
}

std::expected<Trailer, CodecError> read_trailer(std::span<const std::uint8_t> stream, std::size_t section_end) {
    // A bad section_end is the caller's broken precondition, not corrupt data. Without this check
    // the subtraction below would wrap to a huge length.
    if (section_end > stream.size()) fail_range_end(section_end, stream.size());
    Trailer t;
    t.offset = section_end;
    const std::size_t length = stream.size() - section_end;
    // No trailer is a valid result: present stays false and no checksum algorithm is set, so the
    // later checks pass.
    if (length == 0) return t;
    if (length < kTrailerFooterSize)
        return std::unexpected(corrupt(std::to_string(length) + " bytes after the block section, too few for a footer"));
    ByteCursor footer(stream.last(kTrailerFooterSize));
    const std::uint64_t declared = footer.u32();
    const std::uint8_t version = footer.u8();
    const auto reserved = footer.take(3);
    // Tested before the version, so that trailing bytes which are no footer at all are reported as
    // corrupt and not as an unsupported version.
    if (std::memcmp(footer.take(4).data(), kFooterMagic, 4) != 0)
        return std::unexpected(corrupt("no footer magic at the end"));
    if (version != kTrailerVersion && version != kTrailerVersion1)
        return std::unexpected(CodecError::unsupported("unsupported trailer version " + std::to_string(version)));
    // Version 1 has no flags: its byte is reserved as the two after it.
    const std::uint8_t flags = version == kTrailerVersion ? reserved[0] : 0;
    const std::uint8_t known_flags = version == kTrailerVersion ? kFooterChecksumFlag : 0;
    // In version 2 a flags byte of 1 passes and 2 is refused; in version 1 the mask is 0, so any
    // set bit is refused.
    if ((reserved[0] & ~known_flags) != 0 || reserved[1] != 0 || reserved[2] != 0)
        return std::unexpected(corrupt("reserved footer bytes are not zero"));
    if (declared != length)
        return std::unexpected(corrupt("footer declares " + std::to_string(declared) + " bytes, the stream holds " +
                                       std::to_string(length) + " after the block section"));
    t.present = true;
    t.version = version;
    const std::uint8_t checksum_id = version == kTrailerVersion ? kChecksumSection : kChecksumSectionV1;
    ByteCursor r(stream.subspan(section_end, length - kTrailerFooterSize));
    while (r.remaining() != 0) {
        // Taken before the id is read, as an offset from the start of the stream. With section_end
        // 147 and one 8-byte section, a checksum section after it starts at 155 and covers bytes 0
        // to 154.
        const std::size_t at = section_end + r.offset();
        const auto id = r.try_u8();
        const auto payload = id ? r.try_u32_prefixed() : std::nullopt;
        if (!payload) return std::unexpected(corrupt("a section runs past the footer"));
        // Keeps the checksum last, and also catches a second checksum section.
        if (t.checksum_algorithm) return std::unexpected(corrupt("a section follows the checksum"));
        // Without this, a version-2 trailer would take 0x01 as an ordinary section that a reader
        // may skip.
        if (version == kTrailerVersion && *id == kChecksumSectionV1)
            return std::unexpected(corrupt("section 1 in a version-2 trailer"));
        if (*id == checksum_id) {
            ByteCursor c(*payload);
            const auto algorithm = c.try_u8();
            if (!algorithm) return std::unexpected(corrupt("empty checksum section"));
            // The payload of another algorithm is not interpreted. Its number is still recorded,
            // so parsing succeeds and check_checksum refuses it later.
            if (*algorithm == kChecksumCrc32c) {
                const auto crc = c.try_u32();
                if (!crc || c.remaining() != 0)
                    return std::unexpected(corrupt("CRC32C section of " + std::to_string(payload->size()) +
                                                   " bytes, not 5"));
                t.checksum = *crc;
            }
            t.checksum_algorithm = *algorithm;
            t.checksum_covers = at;
            continue;
        }
        if (t.find(*id) != nullptr)
            return std::unexpected(corrupt("section " + std::to_string(*id) + " appears twice"));
        // The payload remains a view into the stream, so the stream's bytes must outlive the
        // Trailer.
        t.sections.push_back({*id, *payload});
    }
    const bool recorded = (flags & kFooterChecksumFlag) != 0;
    if (recorded && !t.checksum_algorithm)
        return std::unexpected(corrupt("the footer records a checksum section, and there is none"));
    // Version 1 is exempt because its footer has no flag to record the checksum with.
    if (!recorded && t.checksum_algorithm && version == kTrailerVersion)
        return std::unexpected(corrupt("a checksum section the footer does not record"));
    return t;
}

std::expected<void, CodecError> check_known_sections(const Trailer& trailer, std::span<const std::uint8_t> known) {
    for (const auto& s : trailer.sections) {
        if (std::find(known.begin(), known.end(), s.id) != known.end()) continue;
        // The critical bit is tested before the version: an unknown 0x85 is unsupported in either
        // version, while an unknown 0x05 is skipped in version 2 and corrupt in version 1.
        if ((s.id & kCriticalSection) != 0)
            return std::unexpected(CodecError::unsupported("unsupported trailer section " + std::to_string(s.id)));
        if (trailer.version == kTrailerVersion1)
            return std::unexpected(corrupt("section " + std::to_string(s.id) + " in a version-1 trailer"));
    }
    return {};
}

std::expected<void, CodecError> check_checksum(const Trailer& trailer, std::uint32_t crc) {
    if (!trailer.checksum_algorithm) return {};
    if (*trailer.checksum_algorithm != kChecksumCrc32c)
        return std::unexpected(CodecError::unsupported("unsupported checksum algorithm " + std::to_string(*trailer.checksum_algorithm)));
    if (crc != trailer.checksum) return std::unexpected(error("checksum mismatch"));
    return {};
}

std::expected<void, CodecError> verify_checksum(std::span<const std::uint8_t> stream, const Trailer& trailer) {
    if (!trailer.checksum_algorithm) return {};
    // Guards against a Trailer that was read from a different, longer stream, for which first()
    // would be out of range.
    if (trailer.checksum_covers > stream.size()) fail_range_end(trailer.checksum_covers, stream.size());
    return check_checksum(trailer, crc32c(stream.first(trailer.checksum_covers)));
}

}  // namespace morvex

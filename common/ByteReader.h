#pragma once
// The one checked reader for bytes that come from outside (HTTP heads, information elements,
// pcap and radiotap records, ZIP entries). Every read is checked against the end of the view;
// a failed read returns nothing and leaves the position where it was, so a caller can never
// walk past its buffer by forgetting a length test.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ferrowave {

class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const std::uint8_t> bytes) : data_(bytes) {}
    ByteReader(const std::uint8_t* p, std::size_t n) : data_(p, n) {}

    std::size_t size() const { return data_.size(); }
    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    bool empty() const { return remaining() == 0; }
    bool has(std::size_t n) const { return n <= remaining(); }

    bool skip(std::size_t n) {
        if (!has(n)) return false;
        pos_ += n;
        return true;
    }
    bool seek(std::size_t absolute) {
        if (absolute > data_.size()) return false;
        pos_ = absolute;
        return true;
    }
    // Moves forward to the next multiple of `alignment` counted from the start of the view.
    bool align(std::size_t alignment) {
        if (alignment <= 1) return true;
        // Every alignment of the formats read here is a power of two: no division per field.
        std::size_t pad = (alignment & (alignment - 1)) == 0 ? (alignment - (pos_ & (alignment - 1))) & (alignment - 1)
                                                             : (alignment - pos_ % alignment) % alignment;
        return skip(pad);
    }

    std::optional<std::uint8_t> u8() {
        if (!has(1)) return std::nullopt;
        return data_[pos_++];
    }
    std::optional<std::uint16_t> u16le() { return little<std::uint16_t>(); }
    std::optional<std::uint32_t> u32le() { return little<std::uint32_t>(); }
    std::optional<std::uint64_t> u64le() { return little<std::uint64_t>(); }
    std::optional<std::uint16_t> u16be() { return big<std::uint16_t>(); }
    std::optional<std::uint32_t> u32be() { return big<std::uint32_t>(); }
    std::optional<std::int8_t> i8() {
        auto v = u8();
        if (!v) return std::nullopt;
        return static_cast<std::int8_t>(*v);
    }

    // A bounded view of the next n bytes; the reader moves past them.
    std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
        if (!has(n)) return std::nullopt;
        auto s = data_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    // A sub-reader over the next n bytes; this reader moves past them.
    std::optional<ByteReader> sub(std::size_t n) {
        auto s = bytes(n);
        if (!s) return std::nullopt;
        return ByteReader(*s);
    }
    std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }
    std::span<const std::uint8_t> view() const { return data_; }

    // Bytes at an absolute offset without moving; nothing when out of range.
    std::optional<std::uint8_t> peek(std::size_t offsetFromPosition = 0) const {
        if (offsetFromPosition >= remaining()) return std::nullopt;
        return data_[pos_ + offsetFromPosition];
    }

private:
    template <typename T>
    std::optional<T> little() {
        if (!has(sizeof(T))) return std::nullopt;
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(data_[pos_ + i]) << (8 * i));
        pos_ += sizeof(T);
        return v;
    }
    template <typename T>
    std::optional<T> big() {
        if (!has(sizeof(T))) return std::nullopt;
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | data_[pos_ + i]);
        pos_ += sizeof(T);
        return v;
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

inline std::span<const std::uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace ferrowave

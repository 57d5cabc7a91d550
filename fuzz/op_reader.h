// The byte reader of the operations fuzzer, and the writer that makes its
// seeds. Values are read in order from the front, little-endian, in the
// fewest bytes that hold their range; past the end every value reads as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

class OpReader {
public:
    OpReader(const uint8_t* data, size_t size) : m_p(data), m_left(size) {}

    size_t remaining_bytes() const { return m_left; }

    template <class T>
    T ConsumeIntegral() {
        return ConsumeIntegralInRange<T>(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    }

    // min + (raw mod the range's size), raw read in as many bytes as the range needs.
    template <class T>
    T ConsumeIntegralInRange(T min, T max) {
        static_assert(std::is_integral<T>::value, "integers only");
        const uint64_t span = uint64_t(max) - uint64_t(min);
        uint64_t raw = 0;
        for (int shift = 0; shift < 64 && (span >> shift) != 0; shift += 8) raw |= uint64_t(Byte()) << shift;
        if (span != UINT64_MAX) raw %= span + 1;
        return T(uint64_t(min) + raw);
    }

    bool ConsumeBool() { return (Byte() & 1) != 0; }

    // min .. max in 65536 steps.
    double ConsumeFloatingPointInRange(double min, double max) {
        return min + (max - min) * double(ConsumeIntegral<uint16_t>()) / 65535.0;
    }

    // Up to n bytes, fewer when the input ends.
    std::vector<uint8_t> ConsumeBytes(size_t n) {
        if (n > m_left) n = m_left;
        std::vector<uint8_t> b(m_p, m_p + n);
        m_p += n;
        m_left -= n;
        return b;
    }

private:
    uint8_t Byte() {
        if (m_left == 0) return 0;
        --m_left;
        return *m_p++;
    }

    const uint8_t* m_p;
    size_t m_left;
};

// Writes what OpReader reads back as the same values.
class OpWriter {
public:
    template <class T>
    OpWriter& Value(T v, T min, T max) {
        const uint64_t span = uint64_t(max) - uint64_t(min);
        const uint64_t raw = uint64_t(v) - uint64_t(min);
        for (int shift = 0; shift < 64 && (span >> shift) != 0; shift += 8) bytes.push_back(uint8_t(raw >> shift));
        return *this;
    }
    template <class T>
    OpWriter& Value(T v) {
        return Value<T>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    }
    OpWriter& Bool(bool b) {
        bytes.push_back(b ? 1 : 0);
        return *this;
    }
    OpWriter& Bytes(size_t n, uint8_t fill) {
        bytes.insert(bytes.end(), n, fill);
        return *this;
    }

    std::vector<uint8_t> bytes;
};

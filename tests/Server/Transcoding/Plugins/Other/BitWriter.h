// Writes bit fields MSB first, as codec headers are laid out; the test streams are built with it.
#pragma once

#include <cstdint>
#include <vector>

namespace PelloroTest {

class BitWriter
{
public:
    void put(uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i)
        {
            _current = uint8_t((_current << 1) | ((value >> i) & 1));
            if (++_used == 8)
            {
                _bytes.push_back(_current);
                _current = 0;
                _used = 0;
            }
        }
    }

    // The bytes so far; a partly filled last byte is left out.
    const std::vector<uint8_t>& bytes() const { return _bytes; }

    // Ends a VC-1 unit: a 1 bit and zeros up to the byte boundary.
    std::vector<uint8_t> finish()
    {
        put(1, 1);
        while (_used != 0)
            put(0, 1);
        return _bytes;
    }

private:
    std::vector<uint8_t> _bytes;
    uint8_t _current = 0;
    int _used = 0;
};

} // namespace PelloroTest

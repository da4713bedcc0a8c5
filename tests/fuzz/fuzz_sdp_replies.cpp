// Feeds the input as the reply reports of an i.MX ROM, of arbitrary length and content,
// to the loader's status, write, jump and fingerprint exchanges, read with the word
// layout of the HID or of the serial transport. No reply may be read past its end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"

namespace {

struct Rom {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

// Replies come from the input (each a length byte, then up to that many bytes) and end
// at once; the word is read as the real transport reads it.
class FakeTransport : public SDPLoader_Interface {
public:
    FakeTransport(Rom* source, std::unique_ptr<SDPLoader_Interface> wordLayout, bool failing)
        : rom(source), layout(std::move(wordLayout)), failWrites(failing)
    {
    }
    bool init() override { return true; }
    ssize_t writeData(const std::vector<uint8_t>& packet) override { return failWrites ? -1 : ssize_t(packet.size()); }
    ssize_t readData(std::vector<uint8_t>& into, uint32_t) override
    {
        if (rom->at == rom->size)
            return 0;
        size_t length = std::min<size_t>(rom->data[rom->at++], rom->size - rom->at);
        into.insert(into.end(), rom->data + rom->at, rom->data + rom->at + length);
        rom->at += length;
        return ssize_t(length);
    }
    bool getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t offset, uint32_t& value) override
    {
        // Copied to exactly its size, so that ASan sees a read past the reply.
        std::vector<uint8_t> exact(reply.begin(), reply.end());
        exact.shrink_to_fit();
        return layout->getDataFromBuffer(exact, offset, value);
    }

private:
    Rom* rom;
    std::unique_ptr<SDPLoader_Interface> layout;
    bool failWrites;
};

std::unique_ptr<SDPLoader_Interface> sLayout(bool hid)
{
    if (hid)
        return std::make_unique<HID_SDPLoader>(0, 0);
    return std::make_unique<Serial_SDPLoader>("");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    Rom rom{data + 2, size - 2};
    uint8_t mode = data[0];
    SDPLoader loader;
    loader.setLoader(new FakeTransport(&rom, sLayout(mode & 1), (mode & 2) != 0));
    switch ((mode >> 2) % 3) {
    case 0: {
        uint64_t id = 0;
        loader.getFingerprint(id);
        break;
    }
    case 1:
        loader.writeLoader(std::vector<uint8_t>(size_t(data[1]) * 16), 0x00907000);
        break;
    default:
        loader.startLoader(0x00907000);
    }
    for (uint32_t offset = 0; offset < 20; ++offset) {
        std::vector<uint8_t> reply(data, data + size);
        uint32_t value = 0;
        sLayout(mode & 1)->getDataFromBuffer(reply, offset, value);
    }
    return 0;
}

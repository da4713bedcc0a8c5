// Feeds the input as everything an LPC ISP bootloader answers to one operation, chosen by
// the first byte, with echo on or off. The parsers must stay inside their buffers, and a
// Read must never write more than it was asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "recovery/NXPSerialClass.h"

namespace {

struct Chip {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

// Past the end the chip is silent; its silence costs no real time (see sNoWait).
qErr sGet(uint8_t* byte, void* reference)
{
    Chip* chip = static_cast<Chip*>(reference);
    if (chip->at == chip->size)
        return qErrNotReady;
    *byte = chip->data[chip->at++];
    return qErrNone;
}

qErr sWrite(const uint8_t*, uint32_t, void*) { return qErrNone; }

qErr sNoWait(uint32_t, void*) { return qErrTimeout; }

qErr sKeep(void*) { return qErrNone; }

void sRead(NXPSerialClass& isp, uint8_t selector)
{
    uint32_t count = 4u * (1 + selector % 64);
    // Exactly `count` bytes on the heap, so that ASan sees a write beyond them.
    std::vector<uint8_t> data(count);
    isp.Read(0x10000000, count, data.data());
}

void sOperate(NXPSerialClass& isp, uint8_t operation, uint8_t selector)
{
    uint8_t major = 0, minor = 0;
    long part = 0;
    const uint8_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    switch (operation % 10) {
    case 0:
        isp.Sync();
        break;
    case 1:
        isp.GetBootLoaderVersion(&major, &minor);
        break;
    case 2:
        isp.GetPartNumber(&part);
        break;
    case 3:
        isp.GetDeviceID();
        break;
    case 4:
        isp.Unlock();
        break;
    case 5:
        isp.Prepare(selector % 32, selector % 32);
        break;
    case 6:
        isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256);
        break;
    case 7:
        isp.Write(NXPSerialClass::WRITE_ADDRESS, sizeof words, words);
        break;
    case 8:
        isp.SetBaudRate(115200);
        break;
    default:
        sRead(isp, selector);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    Chip chip{data + 2, size - 2};
    NXPSerialClass isp;
    isp.stream = qStream_Create(sGet, nullptr, sWrite, sKeep, &chip);
    qStream_SetWaitFunction(isp.stream, sNoWait);
    isp.baudRate = 115200;
    isp.echo = data[0] & 0x80;
    sOperate(isp, data[0] & 0x7F, data[1]);
    return 0;
}

/*
 * Adapts a cvusb device to the qStream callback interface. Each callback finds the device through
 * a tagged state record and forwards to the matching cvusb call, returning qErrParam for a null or
 * untagged record. qStream_CreateUSB creates the device and opens it by serial number before
 * building the stream, undoing each step that fails. sDelete closes and destroys the device, then
 * frees the record.
 */
#include "Cindervex2/platform/qUSBStream.h"

#include <cstdio>
#include <new>

#include "Cindervex2/platform/cvusb.h"

namespace {

struct UsbStreamState {
    uint16_t tag;
    uint32_t serial;
    cvusb_device* device;
};

cvusb_device* sDevice(void* reference)
{
    auto* state = static_cast<UsbStreamState*>(reference);
    return state != nullptr && state->tag == qUSBSTREAM_TAG ? state->device : nullptr;
}

qErr sGet(uint8_t* byte, void* reference)
{
    cvusb_device* device = sDevice(reference);
    return device == nullptr ? qErrParam : cvusb_get_from_device(device, byte);
}

qErr sWrite(const uint8_t* data, uint32_t count, void* reference)
{
    cvusb_device* device = sDevice(reference);
    return device == nullptr ? qErrParam : cvusb_write_to_device(device, data, count);
}

qErr sPut(const uint8_t* byte, void* reference) { return sWrite(byte, 1, reference); }

qErr sWait(uint32_t timeoutMs, void* reference)
{
    cvusb_device* device = sDevice(reference);
    return device == nullptr ? qErrParam : cvusb_wait_readable(device, timeoutMs);
}

qErr sInterrupt(void* reference)
{
    cvusb_device* device = sDevice(reference);
    return device == nullptr ? qErrParam : cvusb_interrupt(device);
}

qErr sDelete(void* reference)
{
    cvusb_device* device = sDevice(reference);
    if (device == nullptr)
        return qErrParam;
    auto* state = static_cast<UsbStreamState*>(reference);
    // If the close fails with any code other than qErrMode, the record and device are kept and the
    // error is returned.
    qErr result = cvusb_close_cindervex_device(device);
    // A library record that was never opened has no handle to close: nothing is lost.
    if (result != qErrNone && result != qErrMode)
        return result;
    cvusb_destroy(&state->device);
    state->tag = 0;
    delete state;
    return qErrNone;
}

} // namespace

qErr qStream_CreateUSB(uint32_t serial, qStream** stream)
{
    if (stream != nullptr)
        *stream = nullptr;
    if (serial == 0 || stream == nullptr)
        return qErrParam;
    // Whether a kernel driver is installed picks the argument passed to cvusb_create_usb below.
    bool kernel = cvusb_is_kernel_driver_installed(serial);
    auto* state = new (std::nothrow) UsbStreamState{qUSBSTREAM_TAG, serial, nullptr};
    if (state == nullptr)
        return qErrMemory;
    char text[16];
    // The device is opened by its serial as eight upper-case hex digits, so 0x1A2B gives
    // "00001A2B"; the 16-byte buffer holds the digits and the terminator.
    snprintf(text, sizeof text, "%08X", serial);
    state->device = cvusb_create_usb(kernel ? 0 : 1);
    if (state->device == nullptr) {
        delete state;
        return qErrResource;
    }
    qErr result = cvusb_open_cindervex_device(state->device, text);
    if (result != qErrNone) {
        cvusb_destroy(&state->device);
        delete state;
        return result;
    }
    qStream* made = qStream_Create(sGet, sPut, sWrite, sDelete, state);
    if (made == nullptr) {
        cvusb_destroy(&state->device);
        delete state;
        return qErrMemory;
    }
    // Wait and interrupt are not part of qStream_Create, so the stream gains them only through
    // these two calls.
    qStream_SetWaitFunction(made, sWait);
    qStream_SetInterruptFunction(made, sInterrupt);
    *stream = made;
    return qErrNone;
}

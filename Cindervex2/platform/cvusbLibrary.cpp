// The driver's library path: libusb bulk transfers on the module's link interface.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Cindervex2/common/qModuleUSB.h"
#include "Cindervex2/platform/cvusbDevice.h"
#include "Cindervex2/platform/qUSBContext.h"

namespace {

// Each OUT chunk gets 50 ms. A time-out counts as one of the kMaxWriteErrors failures, so ten
// time-outs end a write after about 0.5 s of waiting.
constexpr unsigned kOutTimeoutMs = 50;
// A get on an empty buffer can block for up to about 1 s; a time-out with no bytes gives
// qErrNotReady.
constexpr unsigned kInTimeoutMs = 1000;
// Counts every failed transfer in one write call; a successful transfer does not reset the count.
constexpr int kMaxWriteErrors = 10;

// Opens `dev` and returns its handle when it is a module with the serial text asked for.
libusb_device_handle* sOpenIfMatching(libusb_device* dev, const char* serialText)
{
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(dev, &desc) != LIBUSB_SUCCESS)
        return nullptr;
    if (!is_cindervex_device(desc.idVendor, desc.idProduct))
        return nullptr;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(dev, &handle) != LIBUSB_SUCCESS)
        return nullptr;
    // 257 bytes so that a full 256-character string still leaves text[256] for the terminator.
    unsigned char text[257] = {0};
    // An iSerialNumber of zero means the device has no serial string; n = -1 then counts as no
    // match.
    int n = desc.iSerialNumber == 0 ? -1 : libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, text, 256);
    if (n >= 0 && n <= 256) {
        text[n] = 0;
        if (strcmp(reinterpret_cast<char*>(text), serialText) == 0)
            return handle;
    }
    // The handle is closed on every path that is not a match, so the caller owns only a handle
    // that is returned.
    libusb_close(handle);
    return nullptr;
}

// Finds the link interface of configuration 0 and its bulk (or interrupt) endpoints.
qErr sFindEndpoints(cvusb_device* device, libusb_device* dev)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(dev, 0, &config) != LIBUSB_SUCCESS)
        return qErrConfiguration;
    bool found = false;
    // Both loops stop at the first alternate setting whose class, subclass and protocol match; any
    // later settings are ignored.
    for (int i = 0; i < config->bNumInterfaces && !found; i++) {
        const libusb_interface& itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting && !found; a++) {
            const libusb_interface_descriptor& alt = itf.altsetting[a];
            if (alt.bInterfaceClass != MODULE_INTERFACE_CLASS || alt.bInterfaceSubClass != MODULE_INTERFACE_SUBCLASS ||
                alt.bInterfaceProtocol != MODULE_INTERFACE_PROTOCOL)
                continue;
            found = true;
            device->interfaceNumber = alt.bInterfaceNumber;
            for (int e = 0; e < alt.bNumEndpoints; e++) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                // Bit 1 is set for bulk (2) and interrupt (3) endpoints, so control (0) and
                // isochronous (1) endpoints are skipped.
                if ((ep.bmAttributes & 0x02) == 0)
                    continue;
                // The low 11 bits give the packet size: 0x0200 gives 512.
                uint16_t maxPacket = ep.wMaxPacketSize & 0x07FF;
                // Bit 7 of the address marks an IN endpoint. When several endpoints share a
                // direction, the last one listed is used.
                if (ep.bEndpointAddress & 0x80) {
                    device->inEndpoint = ep.bEndpointAddress;
                    device->inMaxPacket = maxPacket;
                } else {
                    device->outEndpoint = ep.bEndpointAddress;
                    device->outMaxPacket = maxPacket;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    // A zero max packet size would make every OUT chunk empty: treat it as missing.
    bool complete = found && device->inEndpoint != 0 && device->outEndpoint != 0 && device->outMaxPacket != 0;
    return complete ? qErrNone : qErrConfiguration;
}

// Maps the result of libusb_claim_interface; a device that has gone is reported as busy, just like
// one claimed elsewhere.
qErr sClaimResult(int r)
{
    if (r == LIBUSB_SUCCESS)
        return qErrNone;
    if (r == LIBUSB_ERROR_BUSY || r == LIBUSB_ERROR_NO_DEVICE)
        return qErrBusy;
    if (r == LIBUSB_ERROR_ACCESS)
        return qErrPermission;
    return qErrUnknown;
}

// With the module found and opened: endpoints, then the claim.
qErr sPrepare(cvusb_device* device, libusb_device* dev, libusb_device_handle* handle)
{
    device->handle = handle;
    // The handle is stored before the search so that the failure path below can close it and reset
    // the fields.
    device->state = kDeviceStateOpened;
    qErr result = sFindEndpoints(device, dev);
    if (result == qErrNone)
        result = sClaimResult(libusb_claim_interface(handle, device->interfaceNumber));
    // Counters and the receive buffer are reset so that no byte or stall count carries over from
    // an earlier session.
    if (result == qErrNone) {
        device->state = kDeviceStateReady;
        device->errorCount = 0;
        device->fruitlessReads = 0;
        device->available = 0;
        device->readPosition = 0;
        return qErrNone;
    }
    // On failure the device returns to Closed with no endpoints, and cvusbLibrary_open then
    // releases its context hold.
    libusb_close(handle);
    device->handle = nullptr;
    device->state = kDeviceStateClosed;
    device->inEndpoint = device->outEndpoint = 0;
    return result;
}

// The flag is libusb's `completed` int, which it reads under its own lock; this side sets
// and reads it atomically, as the callback may run in another thread's event handling.
void LIBUSB_CALL sInDone(libusb_transfer* transfer)
{
    // The release store pairs with the acquire load in the wait loop of sReadIn.
    std::atomic_ref<int>(*static_cast<int*>(transfer->user_data)).store(1, std::memory_order_release);
}

// Converts a finished transfer's status into the code libusb_bulk_transfer would return, so
// sReadIn's callers see the same codes. Any status not listed becomes LIBUSB_ERROR_IO.
int sTransferResult(const libusb_transfer* transfer)
{
    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED:
        return LIBUSB_ERROR_INTERRUPTED;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    default:
        return LIBUSB_ERROR_IO;
    }
}

// One bulk IN transfer of up to 1 s into the receive buffer, as libusb_bulk_transfer makes
// it, except that cvusbLibrary_interrupt can cancel it (LIBUSB_ERROR_INTERRUPTED). Bytes
// that arrived before a time-out or a cancel are counted in `*got` all the same.
int sReadIn(cvusb_device* device, int* got)
{
    *got = 0;
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    // `completed` lives in this frame; the loop below does not exit until the callback has stored
    // 1, so the pointer given to libusb is used only while the frame exists.
    alignas(std::atomic_ref<int>::required_alignment) int completed = 0;
    libusb_fill_bulk_transfer(transfer, device->handle, device->inEndpoint, device->receive, CVUSB_RECEIVE_SIZE,
                              sInDone, &completed, kInTimeoutMs);
    cvusb_in_read& in = device->inRead;
    {
        // Under the lock, an interrupt either comes before the submit (it sets the flag, and no
        // transfer is submitted) or finds in.transfer set and cancels it.
        std::lock_guard<std::mutex> guard(in.lock);
        int r = in.interrupted ? LIBUSB_ERROR_INTERRUPTED : libusb_submit_transfer(transfer);
        // One interrupt request is used up by one read.
        in.interrupted = false;
        if (r != LIBUSB_SUCCESS) {
            libusb_free_transfer(transfer);
            return r;
        }
        in.transfer = transfer;
    }
    libusb_context* context = Cindervex_libusb_context(); // held while the handle is open
    while (!std::atomic_ref<int>(completed).load(std::memory_order_acquire)) {
        // Returns when `completed` is set or other events were handled; the loop checks the flag
        // again.
        int r = libusb_handle_events_completed(context, &completed);
        if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED)
            libusb_cancel_transfer(transfer); // then wait for the cancel to complete it
    }
    {
        // Cleared under the lock that cvusbLibrary_interrupt takes, so it never cancels a transfer
        // after this point.
        std::lock_guard<std::mutex> guard(in.lock);
        in.transfer = nullptr;
    }
    *got = transfer->actual_length;
    // actual_length and the status are read before the transfer is freed.
    int result = sTransferResult(transfer);
    libusb_free_transfer(transfer);
    return result;
}

// Closed gives qErrConnection, Created or Opened gives qErrNotReady, and any other state, such as
// Failed, gives qErrIO.
qErr sStateError(int state)
{
    if (state == kDeviceStateClosed)
        return qErrConnection;
    if (state == kDeviceStateCreated || state == kDeviceStateOpened)
        return qErrNotReady;
    return qErrIO;
}

} // namespace

qErr cvusbLibrary_open(cvusb_device* device)
{
    // Mode 1 selects this libusb path; the kernel path accepts only mode 0.
    if (device->mode != 1)
        return qErrMode;
    // Each successful open keeps one hold on the shared context until cvusbLibrary_close releases
    // it.
    libusb_context* context = Cindervex_libusb_hold();
    if (context == nullptr)
        return qErrNotFound;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    qErr result = qErrNotFound;
    // The first module whose serial text matches is used, and the search stops there even if
    // sPrepare fails.
    for (ssize_t i = 0; i < count; i++) {
        libusb_device_handle* handle = sOpenIfMatching(list[i], device->serialText);
        if (handle == nullptr)
            continue;
        result = sPrepare(device, list[i], handle);
        break;
    }
    // A negative count means no list was allocated. Unreferencing with 1 drops the list's
    // references, while the open handle keeps its own reference.
    if (count >= 0)
        libusb_free_device_list(list, 1);
    // An open handle keeps the context held until it is closed.
    if (result != qErrNone)
        Cindervex_libusb_release();
    return result;
}

qErr cvusbLibrary_write(cvusb_device* device, const uint8_t* data, uint32_t count)
{
    if (device->mode != 1)
        return qErrMode;
    int state = device->state;
    if (state != kDeviceStateReady)
        return sStateError(state);
    qErr result = qErrNone;
    uint32_t done = 0;
    int errors = 0;
    while (done < count && errors < kMaxWriteErrors) {
        // Chunks are at most one packet long: with outMaxPacket 64, a 150-byte write goes out as
        // 64, 64 and 22 bytes. With 512, a 1200-byte write goes as 511, 511 and 178.
        uint32_t chunk = std::min<uint32_t>(device->outMaxPacket, count - done);
        if (chunk == 512)
            chunk = 511; // a full 512-byte packet would need a zero-length one after it
        int transferred = 0;
        int r = libusb_bulk_transfer(device->handle, device->outEndpoint, const_cast<uint8_t*>(data + done),
                                     static_cast<int>(chunk), &transferred, kOutTimeoutMs);
        // A timed-out transfer may have moved part of the chunk: never send that part twice.
        if (transferred > 0)
            done += std::min<uint32_t>(static_cast<uint32_t>(transferred), chunk);
        if (r == LIBUSB_SUCCESS)
            continue;
        errors++;
        // After a stall the halt is cleared and the chunk is sent again. A failed clear marks the
        // result as qErrIO, but the loop still keeps going.
        if (r == LIBUSB_ERROR_PIPE && libusb_clear_halt(device->handle, device->outEndpoint) != LIBUSB_SUCCESS)
            result = qErrIO;
    }
    // Even when every byte went out, the result is still qErrIO if a clear failed along the way.
    return done < count ? qErrWrite : result;
}

qErr cvusbLibrary_get(cvusb_device* device, uint8_t* byte)
{
    if (device->mode != 1)
        return qErrMode;
    // A new IN transfer is made only when the bytes from the last one are used up.
    if (device->available == 0) {
        int state = device->state;
        if (state != kDeviceStateReady)
            return sStateError(state);
        int got = 0;
        int r = sReadIn(device, &got);
        // Each stall is cleared and counted in fruitlessReads. After kMaxFruitlessReads stalls in
        // a row the state becomes Failed, and later calls get qErrIO through sStateError.
        if (r == LIBUSB_ERROR_PIPE) {
            libusb_clear_halt(device->handle, device->inEndpoint);
            // Stalled again after every clear: the endpoint is stuck, not busy.
            if (++device->fruitlessReads < kMaxFruitlessReads)
                return qErrNotReady;
            device->state = kDeviceStateFailed;
            return qErrIO;
        }
        // A time-out or a cancel is not an error here; any bytes it brought are still used.
        if (r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_TIMEOUT && r != LIBUSB_ERROR_INTERRUPTED)
            return qErrIO;
        device->fruitlessReads = 0;
        // Keeps `got` within the receive buffer.
        device->available = static_cast<uint32_t>(std::clamp(got, 0, CVUSB_RECEIVE_SIZE));
        device->readPosition = 0;
        if (device->available == 0)
            return qErrNotReady;
    }
    *byte = device->receive[device->readPosition++];
    device->available--;
    return qErrNone;
}

// Has no mode check. It either cancels the read in flight, which makes cvusbLibrary_get return the
// bytes received so far, or leaves a flag that makes the next sReadIn return at once.
qErr cvusbLibrary_interrupt(cvusb_device* device)
{
    std::lock_guard<std::mutex> guard(device->inRead.lock);
    if (device->inRead.transfer != nullptr)
        libusb_cancel_transfer(device->inRead.transfer);
    else
        device->inRead.interrupted = true;
    return qErrNone;
}

qErr cvusbLibrary_close(cvusb_device* device)
{
    if (device->mode != 1)
        return qErrMode;
    if (device->handle == nullptr)
        return qErrMode;
    libusb_release_interface(device->handle, device->interfaceNumber);
    libusb_close(device->handle);
    Cindervex_libusb_release();
    device->handle = nullptr;
    device->state = kDeviceStateClosed;
    device->interfaceNumber = device->inEndpoint = device->outEndpoint = 0;
    // Once the state is Closed, write and get return qErrConnection, and no buffered byte is
    // served.
    device->available = 0;
    return qErrNone;
}

// For each module, passes `visit` a node built from the bus number and address: bus 1, address 5
// gives "/dev/bus/usb/001/005". Returning false stops the walk. The context is held only for the
// duration of this call.
void cvusb_visit_module_nodes(bool (*visit)(const char* node, void* ref), void* ref)
{
    if (visit == nullptr)
        return;
    libusb_context* context = Cindervex_libusb_hold();
    if (context == nullptr)
        return;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    bool goOn = true;
    for (ssize_t i = 0; i < count && goOn; i++) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != LIBUSB_SUCCESS ||
            !is_cindervex_device(desc.idVendor, desc.idProduct))
            continue;
        // The longest node, "/dev/bus/usb/255/255", has 20 characters, because both numbers are
        // 8-bit.
        char node[32];
        snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(list[i]),
                 libusb_get_device_address(list[i]));
        goOn = visit(node, ref);
    }
    if (count >= 0)
        libusb_free_device_list(list, 1);
    Cindervex_libusb_release();
}

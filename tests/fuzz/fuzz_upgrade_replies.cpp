// Feeds the input as the replies of a module to one step of the upgrade protocol. The
// replies wait in the link's inbound queue before the step starts, followed by short
// replies that end any step at once, so no step waits for real time. The link runs over
// a pty whose other end is only drained: nothing arrives through the reader.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Cindervex2/classes/Module.h"
#include "Cindervex2/common/qLinkRecord.h"
#include "Cindervex2/common/qPacketFifo.h"
#include "updater/UpdaterEntity.h"

using namespace Quorvel::Cindervex;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint8_t kAddress = 2;
constexpr int kEnders = 8; /* per awaited option: more than a DATA packet's resends */

class NullDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};

struct Bench {
    Module module{kAddress, uint8_t(0)};
    qLinkRef engine;
};

// One connected module for the whole run; the writer's bytes are read and dropped.
Bench* sBench()
{
    static Bench* bench = [] {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            abort();
        std::thread([master] {
            char sink[4096];
            while (read(master, sink, sizeof sink) > 0) {}
        }).detach();
        linkSpec spec{};
        spec.type = SERIAL;
        spec.serialNumber = kSerial;
        spec.baudRate = 115200;
        snprintf(spec.portName, sizeof spec.portName, "%s", ptsname(master));
        auto* made = new Bench;
        Link* link = made->module.getLink();
        if (link->setLinkSpecifier(spec) != qErrNone || link->connect() != qErrNone)
            abort();
        bool created = false;
        uint32_t id = qLinkRegistry_AcquireOrCreate(kSerial, 0, kLinkKindSerial, false, &created);
        made->engine = qLinkRegistry_GetLink(id);
        if (created || made->engine == nullptr)
            abort();
        return made;
    }();
    return bench;
}

uint8_t sAny(const qPacket*, void*) { return 1; }

void sQueue(qLinkRecord* link, uint8_t length, const uint8_t* data)
{
    qPacketPtr packet(qPacket_CreateWithData(kAddress, length, data));
    if (!packet || qPacketFifo_Put(link->inbound, packet.get()) != qErrNone)
        abort();
}

// Replies from the input: a length byte (cut to 28), then the data bytes after 95.
void sQueueReplies(qLinkRecord* link, const uint8_t* data, const uint8_t* end)
{
    for (int queued = 0; data < end && queued < 200; ++queued) {
        uint8_t announced = *data++ % (qPACKET_MAX_DATA + 1);
        uint8_t length = uint8_t(std::min<size_t>(announced, size_t(end - data) + 1));
        uint8_t reply[qPACKET_MAX_DATA] = {cmdUPGRADE};
        if (length > 1)
            memcpy(reply + 1, data, length - 1u);
        data += length > 1 ? length - 1 : 0;
        sQueue(link, length, reply);
    }
    for (uint8_t option : {val_UPGRADE_INIT, val_UPGRADE_DATA, val_UPGRADE_STATUS}) {
        const uint8_t ender[2] = {cmdUPGRADE, option};
        for (int i = 0; i < kEnders; ++i)
            sQueue(link, sizeof ender, ender);
    }
}

void sStep(UpdaterEntity& entity, uint8_t step, uint8_t size)
{
    // The image: a load address, then `size` bytes.
    std::vector<uint8_t> image(4u + size, 0x5A);
    uint16_t blockSize = 0;
    NullDisplay display;
    switch (step % 5) {
    case 0:
        entity.LoaderInit();
        break;
    case 1:
        entity.TransferPrepare(image.data(), uint32_t(image.size()), 0, blockSize);
        break;
    case 2:
        entity.LoaderTransfer(image.data(), uint32_t(image.size()));
        break;
    case 3:
        entity.FirmwareTransfer(image.data(), uint32_t(image.size()), uint16_t(1 + size / 3), display);
        break;
    default:
        entity.FirmwareWrite(size);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    Bench* bench = sBench();
    qLinkRecord* link = bench->engine.get();
    qPacketFifo_DrainPackets(link->inbound, sAny, nullptr);
    sQueueReplies(link, data + 2, data + size);
    UpdaterEntity entity;
    entity.init(&bench->module, 0, (data[0] & 0x80) != 0, false);
    sStep(entity, data[0], data[1] % 80);
    return 0;
}

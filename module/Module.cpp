/*
 * Ties one module's control links, pipeline slot and video bridge binding together. Startup reads
 * take the pipeline from the slot, then borrow the active link or open a USB link for the duration
 * of the read. A module built without a serial number works on the process-wide links and slot,
 * while one built with a serial number owns both. A pipeline has to be created before a startup
 * read, and closing shuts down the stream before the links.
 */
#include "module/Module.h"

#include "comm/transport.h"
#include "module/module_commands.h"
#include "ports/usb_identity.h"
#include "tof/TofDepthCorrection.h"
#include "tof/TofFramePipeline.h"
#include "tof/pipeline_startup.h"

namespace lirex::module {

// Without an open control link the startup reads open the module's USB
// link in its own slot and close it when they are done; an application
// link opened meanwhile then finds the slot taken, as it would find the
// link of any other open.
class Module::ReadLink {
public:
    explicit ReadLink(transport::LinkSet& links) : links_(links)
    {
        // A link that is already active is only borrowed: opened_ stays false, so the destructor
        // leaves it open.
        if (links_.Active() != nullptr) {
            usable_ = true;
            return;
        }
        opened_ = &links_ == &transport::DefaultLinks() ? KrOpenUsbPort() == LIREX_RC_SUCCESS
                                                         : KrOpenUsbPort(links_) == LIREX_RC_SUCCESS;
        usable_ = opened_;
    }
    ~ReadLink()
    {
        if (opened_) {
            static_cast<void>(transport::CloseSlot(links_, transport::LinkKind::Usb, "KrCloseUsbPort"));
        }
    }
    ReadLink(const ReadLink&) = delete;
    ReadLink& operator=(const ReadLink&) = delete;
    bool usable() const { return usable_; }

private:
    transport::LinkSet& links_;
    bool opened_ = false;
    bool usable_ = false;
};

Module::Module() : links_(transport::DefaultLinks()), pipeline_slot_(&LibraryPipeline()) {}

// Members initialise in declaration order, which this relies on: binding_ copies serial_ after the
// move, and links_ refers to the set that owned_links_ already holds.
Module::Module(std::string serial, std::string usbPortPath)
    : serial_(std::move(serial)),
      binding_{serial_, std::move(usbPortPath)},
      owned_links_(std::make_unique<transport::LinkSet>(serial_)),
      links_(*owned_links_),
      owned_slot_(std::make_unique<PipelineSlot>()),
      pipeline_slot_(owned_slot_.get())
{
}

Module::~Module()
{
    // The default links are shared by the whole process, so only an owned set is closed here.
    if (owned_links_) {
        KrCloseAllHandlers(*owned_links_);
    }
}

LIREX_RC Module::create_pipeline()
{
    // A copy, so binding_ keeps its constructed value and each call asks for the wanted serial
    // afresh.
    krel::toflib::BridgeBinding binding = binding_;
    if (is_default()) {
        // The default module's bridge goes with the USB module chosen when
        // its pipeline is made.
        binding.usb_serial = ports::wanted_usb_serial();
        binding.first_when_unmatched = true;
    }
    auto pipeline = std::make_shared<krel::toflib::TofFramePipeline>(
        std::make_shared<krel::toflib::TofDepthCorrection>(), module_control_link(), &links_,
        krel::toflib::toflib_stream_library(), binding);
    return pipeline_slot_->set(std::move(pipeline)) ? LIREX_RC_SUCCESS : LIREX_RC_ALREADY_OPEN;
}

template <typename Read>
LIREX_RC Module::read_over_control_link(Read&& read)
{
    // This shared pointer keeps the pipeline alive until the read returns, even if close() runs
    // meanwhile. Checking it first avoids opening a link for nothing.
    const auto pipeline = this->pipeline();
    if (pipeline == nullptr) {
        return LIREX_RC_NO_TOF_PIPELINE;
    }
    const ReadLink link(links_);
    if (!link.usable()) {
        return LIREX_RC_CONTROL_LINK_FAILED;
    }
    return read(*pipeline);
}

LIREX_RC Module::read_calibration()
{
    return read_over_control_link([](auto& pipeline) { return krel::toflib::read_calibration(pipeline); });
}

LIREX_RC Module::read_startup_info()
{
    return read_over_control_link([](auto& pipeline) { return krel::toflib::read_startup_info(pipeline); });
}

LIREX_RC Module::open_control_link()
{
    return is_default() ? KrOpenUsbPort() : KrOpenUsbPort(links_);
}

LIREX_RC Module::close()
{
    LIREX_RC rc = LIREX_RC_SUCCESS;
    // The links are closed even when the stream's shutdown fails; its code is still returned.
    // Without a pipeline the result is success.
    if (const auto pipeline = pipeline_slot_->take(); pipeline != nullptr) {
        rc = pipeline->shut_down_stream();
    }
    KrCloseAllHandlers(links_);
    return rc;
}

const std::shared_ptr<Module>& DefaultModule()
{
    static const auto* const module = new std::shared_ptr<Module>(std::make_shared<Module>());
    return *module;
}

}  // namespace lirex::module

PipelineSlot& LibraryPipeline()
{
    static auto* const slot = new PipelineSlot();
    return *slot;
}

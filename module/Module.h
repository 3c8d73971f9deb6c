#pragma once

#include <memory>
#include <string>

#include "comm/transport_slots.h"
#include "lirex/lirex.h"
#include "module/pipeline_slot.h"
#include "toflib/bridge_binding.h"

namespace lirex::module {

// One module: its control links with their transaction state (a LinkSet),
// its frame pipeline (layout and stream session), and where its video
// bridge is. Nothing of one module is reachable from another.
//
// The default module is the one the connection exports and every
// handle-less export act on; it lives as long as the process, with the
// default links. A module opened by serial number owns a link set of its
// own, whose USB link opens only the device with that serial number, and
// binds its bridge by that serial number (or its USB port path).
//
// Lock order: the registry (global lock), then the module (its link set's
// transaction lock, taken by one command at a time), then the pipeline's
// configuration lock, then its layout lock. A transaction holds only its
// module's lock.
class Module {
public:
    // The default module, over the default links.
    Module();
    // A module of its own, by serial number; usbPortPath binds its bridge
    // where the bridge has no serial number.
    Module(std::string serial, std::string usbPortPath);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const std::string& serial() const { return serial_; }
    bool is_default() const { return owned_links_ == nullptr; }
    transport::LinkSet& links() { return links_; }

    PipelineSlot& pipeline_slot() { return *pipeline_slot_; }
    std::shared_ptr<krel::toflib::TofFramePipeline> pipeline() const { return pipeline_slot_->get(); }

    // Puts a new pipeline on this module's command channel and bridge into
    // the slot: -9 (the pipeline in place stays) when one is there.
    LIREX_RC create_pipeline();

    // The startup reads (calibration, then pulsing configuration and data
    // format) into the pipeline, over the module's open control link or,
    // without one, over a USB link of its own opened for the reads and
    // closed again (-12 when that does not open). -5 without a pipeline.
    LIREX_RC read_calibration();
    LIREX_RC read_startup_info();

    // The module's control link: its USB bulk face, else its HID face.
    LIREX_RC open_control_link();
    // Ends the module's stream (frame waits end with -10) and closes its
    // links; exports still holding the module keep it until they return.
    LIREX_RC close();

private:
    // The control link a startup read goes over: the module's active one,
    // or a USB link opened for the read.
    class ReadLink;
    // Runs a startup read on the pipeline over that link.
    template <typename Read>
    LIREX_RC read_over_control_link(Read&& read);

    std::string serial_;
    krel::toflib::BridgeBinding binding_;
    std::unique_ptr<transport::LinkSet> owned_links_;
    transport::LinkSet& links_;
    std::unique_ptr<PipelineSlot> owned_slot_;
    PipelineSlot* pipeline_slot_;
};

// The default module; never destroyed, since reader threads and the
// library's unload may still reach it while statics go away.
const std::shared_ptr<Module>& DefaultModule();

}  // namespace lirex::module

/*
 * Builds a fresh pipeline for each test on fakes whose state is global and reached through the
 * fake:: functions. Tests script those fakes, call the pipeline, then check its results and what
 * the fakes recorded. The correction object is shared with the pipeline, so a test can look at it
 * directly.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes.h"
#include "tof/TofDepthCorrection.h"
#include "tof/TofFramePipeline.h"
#include "tof/TofGeometry.h"

namespace krel::toflib {

// A pipeline on the fake module and fake streaming library.
class PipelineTest : public testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        correction_ = std::make_shared<TofDepthCorrection>();
        pipeline_ = std::make_unique<TofFramePipeline>(correction_, fake::control_link(), fake::channel(), fake::stream_library());
    }
    void TearDown() override { pipeline_.reset(); }

    static toflib_stream_format format_of_pulses(uint32_t pulses, uint32_t lines = 720)
    {
        // 16 bits per sample value, 4 bytes per pixel: width = pulses * 2.
        return toflib_stream_format{pulses * 2, lines, 16, 33'333};
    }
    // GoogleTest allows one stdout capture at a time, so this must not run while another is open.
    LIREX_RC connect_quietly()
    {
        testing::internal::CaptureStdout();
        const LIREX_RC rc = pipeline_->connect_stream();
        last_stdout_ = testing::internal::GetCapturedStdout();
        return rc;
    }
    // Reads up to the first zero byte, so an all-zero line gives an empty string.
    std::string header_line(size_t line) const
    {
        return std::string(pipeline_->pcd_header() + line * TofFramePipeline::kHeaderLineBytes);
    }

    std::shared_ptr<TofDepthCorrection> correction_;
    std::unique_ptr<TofFramePipeline> pipeline_;
    std::string last_stdout_;
};

}  // namespace krel::toflib

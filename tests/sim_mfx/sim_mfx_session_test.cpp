// Sessions of the stand-in Media SDK runtime, opened through the real
// dispatcher: implementations, version reporting, scripted failures, exports
// and teardown records.
#include "sim_mfx_util.h"

#include <mfx/mfxplugin.h>

#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace {

using mfxsim::Call;

// Each test gets its own Reset. Sessions are locals of the test body, so they are closed before
// TearDown runs its check, while sim is still there.
class SimMfxSession : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(mfxtest::onlyStandInRuntime()); }
    mfxsim::Reset sim;
};

// Checks two things per case: the value MFXQueryIMPL returns to the application, and the value the
// runtime recorded when it was opened. HARDWARE_ANY, for example, is recorded as such but reported
// as HARDWARE via VAAPI.
TEST_F(SimMfxSession, OpensAtEveryHardwareImplementationAndReportsIt) {
    struct Case {
        mfxIMPL impl;
        mfxIMPL reported;
    } cases[] = {
        {MFX_IMPL_HARDWARE_ANY, MFX_IMPL_HARDWARE | MFX_IMPL_VIA_VAAPI},
        {MFX_IMPL_HARDWARE, MFX_IMPL_HARDWARE | MFX_IMPL_VIA_VAAPI},
        {MFX_IMPL_HARDWARE2, MFX_IMPL_HARDWARE2 | MFX_IMPL_VIA_VAAPI},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.impl);
        // Clears the records of the previous case, so that sessions() holds exactly one entry
        // below.
        sim->reset();
        simtest::Session s(c.impl);
        ASSERT_EQ(MFX_ERR_NONE, s.status);
        mfxIMPL impl = 0;
        EXPECT_EQ(MFX_ERR_NONE, MFXQueryIMPL(s.handle, &impl));
        EXPECT_EQ(c.reported, impl);
        auto opened = sim->sessions();
        ASSERT_EQ(1u, opened.size());
        EXPECT_EQ(c.impl, opened[0].impl);  // the dispatcher passes the application's choice on
        EXPECT_NE(0u, opened[0].session);
        EXPECT_EQ(1, sim->openSessions());
        // Closed by hand so that the count can be checked while s is still in scope. close()
        // clears the handle, and the destructor then does nothing.
        s.close();
        EXPECT_EQ(0, sim->openSessions());
    }
}

// Reads the process's own memory map while both sessions are open, because a library shows up
// there only as long as it is mapped.
TEST_F(SimMfxSession, DispatcherLoadsOnlyTheStandIn) {
    simtest::Session any(MFX_IMPL_HARDWARE_ANY);
    simtest::Session hw(MFX_IMPL_HARDWARE);
    ASSERT_EQ(MFX_ERR_NONE, any.status);
    ASSERT_EQ(MFX_ERR_NONE, hw.status);
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    ASSERT_NE(nullptr, maps);
    char line[4096];
    bool standIn = false;
    while (std::fgets(line, sizeof line, maps)) {
        std::string l(line);
        EXPECT_EQ(std::string::npos, l.find("libmfxhw64")) << l;
        EXPECT_EQ(std::string::npos, l.find("/usr/lib/x86_64-linux-gnu/libmfx-gen")) << l;
        if (l.find("simlib/libmfx-gen.so.1.2") != std::string::npos) standIn = true;
    }
    std::fclose(maps);
    EXPECT_TRUE(standIn);
}

// The ask columns are the version passed to MFXInit, and the last two are what the query must
// return. Asking for 1.0 from a runtime set to 1.7 gives 1.7: the answer is the runtime's version,
// not the requested one.
TEST_F(SimMfxSession, ReportsTheConfiguredOrDefaultVersion) {
    struct Case {
        bool set;
        mfxU16 setMajor, setMinor;
        mfxU16 askMajor, askMinor;
        mfxU16 major, minor;
    } cases[] = {
        {false, 0, 0, 1, 0, 1, 35},   // default: at least 1.35
        {false, 0, 0, 1, 8, 1, 35},
        {true, 1, 7, 1, 0, 1, 7},
        {true, 1, 8, 1, 0, 1, 8},
        {true, 1, 35, 1, 0, 1, 35},
        {true, 2, 0, 1, 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.setMajor) + "." + std::to_string(c.setMinor));
        sim->reset();
        // Has to come before the session is opened, since the dispatcher already asks for the
        // version while opening.
        if (c.set) sim->setApiVersion(c.setMajor, c.setMinor);
        simtest::Session s(MFX_IMPL_HARDWARE_ANY, c.askMajor, c.askMinor);
        ASSERT_EQ(MFX_ERR_NONE, s.status);
        mfxVersion v{};
        ASSERT_EQ(MFX_ERR_NONE, MFXQueryVersion(s.handle, &v));
        EXPECT_EQ(c.major, v.Major);
        EXPECT_EQ(c.minor, v.Minor);
    }
}

// A scripted result is used up by one call. The first open takes it and fails, and the second runs
// normally, yet both appear in the session records.
TEST_F(SimMfxSession, ScriptedOpenFailureFailsOnlyTheNextOpen) {
    sim->script(Call::SessionInit, MFX_ERR_UNSUPPORTED);
    simtest::Session any(MFX_IMPL_HARDWARE_ANY);
    // The dispatcher chooses the status the application sees, so any error will do here. The exact
    // code is checked in the runtime's own record below.
    EXPECT_LT(any.status, 0);
    simtest::Session hw(MFX_IMPL_HARDWARE);
    EXPECT_EQ(MFX_ERR_NONE, hw.status);

    auto opened = sim->sessions();
    ASSERT_EQ(2u, opened.size());
    EXPECT_EQ(static_cast<mfxIMPL>(MFX_IMPL_HARDWARE_ANY), opened[0].impl);
    EXPECT_EQ(MFX_ERR_UNSUPPORTED, opened[0].result);
    // A failed open is recorded with session number 0, unlike the opened session in the
    // implementation test.
    EXPECT_EQ(0u, opened[0].session);
    EXPECT_EQ(static_cast<mfxIMPL>(MFX_IMPL_HARDWARE), opened[1].impl);
    EXPECT_EQ(MFX_ERR_NONE, opened[1].result);
    // No script is left over, so the failure was consumed by the first open.
    EXPECT_EQ(0, sim->pendingScripts(Call::SessionInit));
    // The dispatcher closes the failed open with a null session; that call
    // stays out of the teardown order.
    EXPECT_EQ(MFX_ERR_INVALID_HANDLE, sim->calls()[1].result);
    EXPECT_TRUE(sim->teardownOrder().empty());
}

TEST_F(SimMfxSession, DispatcherQueriesVersionOnceWhileOpening) {
    // The dispatcher asks the version while it opens the session, so a
    // failure meant for the application's own query goes second.
    sim->script(Call::QueryVersion, MFX_ERR_NONE);
    // Scripts for one call are taken in the order they were added. The open uses the first, the
    // first query below gets this one, and the second query runs unscripted, which makes three
    // calls.
    sim->script(Call::QueryVersion, MFX_ERR_UNKNOWN);
    simtest::Session s;
    ASSERT_EQ(MFX_ERR_NONE, s.status);
    mfxVersion v{};
    EXPECT_EQ(MFX_ERR_UNKNOWN, MFXQueryVersion(s.handle, &v));
    EXPECT_EQ(MFX_ERR_NONE, MFXQueryVersion(s.handle, &v));
    EXPECT_EQ(3, sim->count(Call::QueryVersion));
}

// Every close that reaches the runtime with a valid session is expected in the list, including the
// second EncodeClose, which fails because no encoder is open any more.
TEST_F(SimMfxSession, RecordsTeardownOrder) {
    simtest::Session s;
    ASSERT_EQ(MFX_ERR_NONE, s.status);
    simtest::Params p(MFX_CODEC_AVC, 320, 240);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(s.handle, &p.par));
    EXPECT_EQ(1, sim->openEncoders());
    EXPECT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Close(s.handle));
    EXPECT_EQ(MFX_ERR_NOT_INITIALIZED, MFXVideoENCODE_Close(s.handle));
    s.close();
    EXPECT_EQ((std::vector<Call>{Call::EncodeClose, Call::EncodeClose, Call::SessionClose}), sim->teardownOrder());
    EXPECT_EQ(0, sim->openEncoders());
}

// There is no EncodeClose here. Closing the session alone has to bring the count of open encoders
// back to 0.
TEST_F(SimMfxSession, ClosingTheSessionClosesItsEncoder) {
    simtest::Session s;
    simtest::Params p(MFX_CODEC_HEVC, 320, 240);
    ASSERT_EQ(MFX_ERR_NONE, MFXVideoENCODE_Init(s.handle, &p.par));
    s.close();
    EXPECT_EQ(0, sim->openEncoders());
    EXPECT_EQ(0, sim->openSessions());
}

// The decoder model itself is tested in sim_mfx_decode_test.cpp.
TEST_F(SimMfxSession, DecodeEntryPointsRefuseEmptyParametersAndTakeScripts) {
    simtest::Session s;
    ASSERT_EQ(MFX_ERR_NONE, s.status);
    // Both structures are zeroed: no codec is named and the bitstream has no data. Each entry
    // point has its own error for that.
    mfxVideoParam par{};
    mfxBitstream bs{};
    EXPECT_EQ(MFX_ERR_UNSUPPORTED, MFXVideoDECODE_DecodeHeader(s.handle, &bs, &par));
    EXPECT_EQ(MFX_ERR_INVALID_VIDEO_PARAM, MFXVideoDECODE_Init(s.handle, &par));
    // The script replaces the model's own answer for one call. The same empty parameters that gave
    // INVALID_VIDEO_PARAM now give the scripted error, and both calls are counted.
    sim->script(Call::DecodeInit, MFX_ERR_DEVICE_FAILED);
    EXPECT_EQ(MFX_ERR_DEVICE_FAILED, MFXVideoDECODE_Init(s.handle, &par));
    EXPECT_EQ(2, sim->count(Call::DecodeInit));
}

// Every function the dispatcher resolves from a runtime.
TEST_F(SimMfxSession, ExportsEveryFunctionTheDispatcherResolves) {
    static const char* const names[] = {
        "MFXInit", "MFXInitEx", "MFXClose", "MFXJoinSession", "MFXQueryIMPL", "MFXQueryVersion",
        "MFXVideoCORE_SetBufferAllocator", "MFXVideoCORE_SetFrameAllocator", "MFXVideoCORE_SetHandle",
        "MFXVideoCORE_GetHandle", "MFXVideoCORE_SyncOperation", "MFXVideoENCODE_Query",
        "MFXVideoENCODE_QueryIOSurf", "MFXVideoENCODE_Init", "MFXVideoENCODE_Reset", "MFXVideoENCODE_Close",
        "MFXVideoENCODE_GetVideoParam", "MFXVideoENCODE_GetEncodeStat", "MFXVideoENCODE_EncodeFrameAsync",
        "MFXVideoDECODE_Query", "MFXVideoDECODE_DecodeHeader", "MFXVideoDECODE_QueryIOSurf",
        "MFXVideoDECODE_Init", "MFXVideoDECODE_Reset", "MFXVideoDECODE_Close", "MFXVideoDECODE_GetVideoParam",
        "MFXVideoDECODE_GetDecodeStat", "MFXVideoDECODE_SetSkipMode", "MFXVideoDECODE_GetPayload",
        "MFXVideoDECODE_DecodeFrameAsync", "MFXVideoVPP_Query", "MFXVideoVPP_QueryIOSurf", "MFXVideoVPP_Init",
        "MFXVideoVPP_Reset", "MFXVideoVPP_Close", "MFXVideoVPP_GetVideoParam", "MFXVideoVPP_GetVPPStat",
        "MFXVideoVPP_RunFrameVPPAsync", "MFXDisjoinSession", "MFXSetPriority", "MFXGetPriority",
        "MFXVideoUSER_Register", "MFXVideoUSER_Unregister", "MFXVideoUSER_ProcessFrameAsync",
        "MFXVideoENC_Query", "MFXVideoENC_QueryIOSurf", "MFXVideoENC_Init", "MFXVideoENC_Reset",
        "MFXVideoENC_Close", "MFXVideoENC_ProcessFrameAsync", "MFXVideoVPP_RunFrameVPPAsyncEx",
        "MFXVideoPAK_Query", "MFXVideoPAK_QueryIOSurf", "MFXVideoPAK_Init", "MFXVideoPAK_Reset",
        "MFXVideoPAK_Close", "MFXVideoPAK_ProcessFrameAsync", "MFXDoWork", "MFXVideoENC_GetVideoParam",
        "MFXVideoPAK_GetVideoParam", "MFXVideoCORE_QueryPlatform", "MFXVideoUSER_GetPlugin"};
    // Guards the table against a lost or doubled line. Adding a name means changing this number as
    // well.
    EXPECT_EQ(62u, sizeof names / sizeof names[0]);
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so the test
    // cannot pass by loading a copy itself. A successful call still takes a reference, hence the
    // dlclose calls at the end.
    void* lib = dlopen(mfxsim::kRuntimeName, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, lib) << "the runtime is loaded by the control";
    for (const char* n : names) EXPECT_NE(nullptr, dlsym(lib, n)) << n;
    // The hardware name is the same file, so the dispatcher reaches the same copy.
    void* hw = dlopen("libmfxhw64.so.1", RTLD_NOW | RTLD_NOLOAD);
    // dlopen returns the same handle for the same loaded object. Equal handles mean one copy of
    // the runtime's state, so what a test sets through sim applies to sessions opened under either
    // name.
    EXPECT_EQ(lib, hw);
    if (hw) dlclose(hw);
    dlclose(lib);
}

TEST_F(SimMfxSession, HevcPluginLoadIsAnsweredByTheDispatcher) {
    simtest::Session s;
    ASSERT_EQ(MFX_ERR_NONE, s.status);
    // Taken after the session is open, because opening it makes recorded calls of its own. An
    // unchanged count below shows that neither plugin call reached the runtime.
    size_t before = sim->calls().size();
    EXPECT_EQ(MFX_ERR_NONE, MFXVideoUSER_Load(s.handle, &MFX_PLUGINID_HEVCE_HW, 1));
    EXPECT_EQ(MFX_ERR_NONE, MFXVideoUSER_UnLoad(s.handle, &MFX_PLUGINID_HEVCE_HW));
    EXPECT_EQ(before, sim->calls().size());
}

}  // namespace

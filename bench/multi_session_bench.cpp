// Many sessions in one process, as a conferencing server runs them: N
// sessions of one kind (N = 1, 2, 4, 8) or a mix of four encoders and eight
// decoders, each session on a thread of its own, every thread driving its
// session as fast as it goes (sessions.h: encoders take cold host frames of
// their own, decoders deliver to onFrame). Threads are not pinned: the
// library's own threads (the NVIDIA HEVC encoder's output thread, the Intel
// decoder's delivery thread) cannot be, and a server leaves placement to the
// scheduler too.
//
// One benchmark run (one repetition) measures everything its ratios need, in
// rounds that take turns, so that a change in the machine's load between
// them reaches every figure alike. Besides the group's N sessions it opens
// one more session of each kind in the group (the session "alone"), each on
// a thread of its own, and gives every thread a cold memcpy of the same
// bytes per frame as its session (bench::FrameCopy, frames of its own). One
// cycle is a round of
//   1. the group's N sessions together (the benchmark's manual time),
//   2. the memcpy on the group's N threads together,
//   3. for each kind, its session alone, then its memcpy alone;
// the sessions not in a round wait, idle. A round lasts kRound: its threads
// start together and each takes frames until the round's end. One cycle
// warms up (every session has also taken its own warm-up frames), then each
// iteration of the benchmark is one cycle. Wall time is from the start of a
// round to the end of its last thread's last frame; CPU time is the whole
// process's over the same span.
//
// Counters (rates in frames per second; fps, fps_1, memcpy_fps, x_memcpy,
// cpu_us and cpu_us_1 over all cycles, the ratios eff, memcpy_eff and
// cpu_ratio the median of each cycle's own, so that a round slowed by
// another process's burst moves them little):
//   fps               frames of all sessions per second of wall time
//   fps_1             one session alone (the mean over the group's sessions)
//   eff               mean over the sessions of rate / rate alone; for one
//                     kind that is fps / (N x fps_1)
//   memcpy_fps        the memcpy threads' frames per second
//   memcpy_eff        the same efficiency for the memcpy threads
//   eff_gap           memcpy_eff - eff
//   x_memcpy          memcpy_fps / fps: a session's frame against a cold
//                     memcpy of its bytes, both at this N
//   cpu_us            process CPU microseconds per frame of the group
//   cpu_us_1          what the same frames cost the sessions alone
//   cpu_ratio         CPU per frame together / alone
//   memcpy_cpu_ratio  the same ratio for the memcpy threads
// items_per_second is fps again, from the manual time. The n:1 rows compare
// two single sessions taking turns: how far their eff strays from 1 is the
// noise of the run.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "sessions.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::SessionKind;

constexpr std::chrono::milliseconds kRound{50};
constexpr int kCycles = 10;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Worker threads that live for one benchmark run; run() hands every worker
// the same job (with its index) and returns once all have finished it.
// Workers wait on a condition variable between jobs, taking no CPU.
class Crew {
public:
    explicit Crew(int size) {
        for (int i = 0; i < size; ++i) m_threads.emplace_back([this, i] { loop(i); });
    }
    ~Crew() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_start.notify_all();
        for (std::thread& t : m_threads) t.join();
    }
    int size() const { return static_cast<int>(m_threads.size()); }

    void run(const std::function<void(int)>& job) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_job = &job;
        m_pending = size();
        ++m_generation;
        m_start.notify_all();
        m_done.wait(lock, [this] { return m_pending == 0; });
        m_job = nullptr;
    }

private:
    void loop(int index) {
        uint64_t seen = 0;
        for (;;) {
            const std::function<void(int)>* job = nullptr;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_start.wait(lock, [&] { return m_quit || m_generation != seen; });
                if (m_quit) return;
                seen = m_generation;
                job = m_job;
            }
            (*job)(index);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (--m_pending == 0) m_done.notify_one();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_start, m_done;
    const std::function<void(int)>* m_job = nullptr;
    uint64_t m_generation = 0;
    int m_pending = 0;
    bool m_quit = false;
    std::vector<std::thread> m_threads;
};

// One round's figures.
struct Round {
    double wall = 0;               // seconds
    double cpu = 0;                // process CPU seconds
    std::vector<uint64_t> frames;  // per worker

    uint64_t total() const {
        uint64_t n = 0;
        for (uint64_t f : frames) n += f;
        return n;
    }
    double rate(int worker) const {
        return wall > 0 ? static_cast<double>(frames[static_cast<size_t>(worker)]) / wall : 0;
    }
    double cpuPerFrame() const { return total() ? cpu / static_cast<double>(total()) : 0; }
};

// The counted rounds of one kind, one per cycle.
struct Tally {
    std::vector<Round> rounds;
    bool failed = false;  // a frame failed (the session's error() tells)

    // All rounds added up.
    Round whole() const {
        Round sum;
        for (const Round& r : rounds) {
            sum.wall += r.wall;
            sum.cpu += r.cpu;
            sum.frames.resize(r.frames.size(), 0);
            for (size_t i = 0; i < r.frames.size(); ++i) sum.frames[i] += r.frames[i];
        }
        return sum;
    }
};

// One round: workers [first, last) call one(i) until the round's end; adds
// the round to `tally` when `counted`. Returns the round's wall time.
double runRound(Crew& crew, int first, int last, const std::function<bool(int)>& one, Tally* tally,
                bool counted) {
    Round round;
    round.frames.assign(static_cast<size_t>(crew.size()), 0);
    std::vector<char> failed(round.frames.size(), 0);
    const double cpu0 = processCpuSeconds();
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + kRound;
    crew.run([&](int i) {
        if (i < first || i >= last) return;
        uint64_t n = 0;
        do {
            if (!one(i)) {
                failed[static_cast<size_t>(i)] = 1;
                break;
            }
            ++n;
        } while (Clock::now() < end);
        round.frames[static_cast<size_t>(i)] = n;
    });
    round.wall = seconds(Clock::now() - start);
    round.cpu = processCpuSeconds() - cpu0;
    for (char f : failed) tally->failed = tally->failed || f;
    if (counted) tally->rounds.push_back(round);
    return round.wall;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Opens the sessions of `kinds` on the crew's first kinds.size() workers
// (worker i opens session i), warms them up, and closes them again at the
// end of its life on the same workers.
class Group {
public:
    Group(Crew& crew, const std::vector<SessionKind>& kinds, const bench::Resolution& res)
        : m_crew(crew), m_kinds(kinds), m_sessions(kinds.size()) {
        if (!bench::beginSessions(kinds, res, &m_error)) return;
        m_begun = true;
        std::vector<std::string> errors(kinds.size());
        const int n = static_cast<int>(kinds.size());
        m_crew.run([&](int i) {
            if (i < n) m_sessions[i] = bench::openSession(kinds[i], res, true, &errors[i]);
        });
        if (failed(errors)) return;
        bench::sessionsOpened(kinds);
        m_crew.run([&](int i) {
            if (i < n && !m_sessions[i]->warmUp()) errors[i] = m_sessions[i]->error();
        });
        failed(errors);
    }
    ~Group() {
        m_crew.run([&](int i) {
            if (i < static_cast<int>(m_sessions.size())) m_sessions[i].reset();
        });
        if (m_begun) bench::endSessions(m_kinds);
    }
    const std::string& error() const { return m_error; }
    bench::Session& session(int i) { return *m_sessions[static_cast<size_t>(i)]; }
    // After the last round: false when a session failed or missed a picture
    // (error() tells).
    bool check() {
        std::vector<std::string> errors(m_sessions.size());
        for (size_t i = 0; i < m_sessions.size(); ++i)
            if (!m_sessions[i]->check()) errors[i] = m_sessions[i]->error();
        return !failed(errors);
    }

private:
    // Keeps the first of `errors` that is set, with its session's kind.
    bool failed(const std::vector<std::string>& errors) {
        for (size_t i = 0; i < errors.size(); ++i)
            if (!errors[i].empty()) {
                if (m_error.empty()) m_error = std::string(bench::sessionName(m_kinds[i])) + ": " + errors[i];
                return true;
            }
        return false;
    }
    Crew& m_crew;
    std::vector<SessionKind> m_kinds;
    std::vector<std::unique_ptr<bench::Session>> m_sessions;
    std::string m_error;
    bool m_begun = false;
};

void runSessions(benchmark::State& state, const std::vector<SessionKind>& kinds, const bench::Resolution& res) {
    // Workers [0, n) run the group; worker n + k the session alone of the
    // k-th kind of the group.
    const int n = static_cast<int>(kinds.size());
    std::vector<SessionKind> alone;
    for (SessionKind k : kinds)
        if (std::find(alone.begin(), alone.end(), k) == alone.end()) alone.push_back(k);
    std::vector<SessionKind> all = kinds;
    all.insert(all.end(), alone.begin(), alone.end());
    const int workers = static_cast<int>(all.size());
    // kindOf[i]: the index in `alone` of session i's kind.
    std::vector<size_t> kindOf;
    for (SessionKind k : kinds)
        kindOf.push_back(static_cast<size_t>(std::find(alone.begin(), alone.end(), k) - alone.begin()));

    Crew crew(workers);
    Group sessions(crew, all, res);
    if (!sessions.error().empty()) return state.SkipWithError(sessions.error().c_str());
    std::vector<std::unique_ptr<bench::FrameCopy>> copies(static_cast<size_t>(workers));
    crew.run([&](int i) {
        copies[static_cast<size_t>(i)].reset(new bench::FrameCopy(sessions.session(i).frameBytes(), true));
    });
    const auto encodeOrDecode = [&](int i) { return sessions.session(i).one(); };
    const auto copy = [&](int i) {
        copies[static_cast<size_t>(i)]->copyOne();
        return true;
    };

    Tally group, copied;
    std::vector<Tally> aloneTally(alone.size()), copiedAlone(alone.size());
    auto cycle = [&](bool counted) {
        const double wall = runRound(crew, 0, n, encodeOrDecode, &group, counted);
        runRound(crew, 0, n, copy, &copied, counted);
        for (size_t k = 0; k < alone.size(); ++k) {
            const int w = n + static_cast<int>(k);
            runRound(crew, w, w + 1, encodeOrDecode, &aloneTally[k], counted);
            runRound(crew, w, w + 1, copy, &copiedAlone[k], counted);
        }
        return wall;
    };
    bool failed = false;
    cycle(false);
    for (auto _ : state) {
        state.SetIterationTime(cycle(true));
        failed = group.failed;
        for (const Tally& t : aloneTally) failed = failed || t.failed;
        if (failed) break;
    }
    if (!sessions.check() || failed)
        return state.SkipWithError(sessions.error().empty() ? "a frame failed" : sessions.error().c_str());

    // Efficiency and CPU per frame against the sessions (memcpy threads)
    // alone.
    // Of one cycle: the mean over the sessions of rate / rate alone, and the
    // CPU per frame the same frames cost alone.
    auto efficiency = [&](const Round& together, const std::vector<Round>& alone1) {
        double e = 0;
        for (int i = 0; i < n; ++i) {
            const size_t k = kindOf[static_cast<size_t>(i)];
            e += together.rate(i) / alone1[k].rate(n + static_cast<int>(k)) / n;
        }
        return e;
    };
    auto cpuAlone = [&](const Round& together, const std::vector<Round>& alone1) {
        double cpu = 0;
        for (int i = 0; i < n; ++i)
            cpu += static_cast<double>(together.frames[static_cast<size_t>(i)]) *
                   alone1[kindOf[static_cast<size_t>(i)]].cpuPerFrame();
        return cpu / static_cast<double>(together.total());
    };
    auto aloneRounds = [](const std::vector<Tally>& tallies, size_t c) {
        std::vector<Round> rounds;
        for (const Tally& t : tallies) rounds.push_back(t.rounds[c]);
        return rounds;
    };
    auto aloneWhole = [](const std::vector<Tally>& tallies) {
        std::vector<Round> rounds;
        for (const Tally& t : tallies) rounds.push_back(t.whole());
        return rounds;
    };
    std::vector<double> eff, memcpyEff, cpuRatio, memcpyCpuRatio;
    for (size_t c = 0; c < group.rounds.size(); ++c) {
        const std::vector<Round> alone1 = aloneRounds(aloneTally, c), copied1 = aloneRounds(copiedAlone, c);
        eff.push_back(efficiency(group.rounds[c], alone1));
        memcpyEff.push_back(efficiency(copied.rounds[c], copied1));
        cpuRatio.push_back(group.rounds[c].cpuPerFrame() / cpuAlone(group.rounds[c], alone1));
        memcpyCpuRatio.push_back(copied.rounds[c].cpuPerFrame() / cpuAlone(copied.rounds[c], copied1));
    }
    const Round together = group.whole(), copiedTogether = copied.whole();
    const std::vector<Round> alone1 = aloneWhole(aloneTally);
    double fps1 = 0;
    for (size_t k : kindOf) fps1 += alone1[k].rate(n + static_cast<int>(k)) / n;
    const double fps = static_cast<double>(together.total()) / together.wall;
    const double memcpyFps = static_cast<double>(copiedTogether.total()) / copiedTogether.wall;
    state.counters["fps"] = fps;
    state.counters["fps_1"] = fps1;
    state.counters["eff"] = median(eff);
    state.counters["memcpy_fps"] = memcpyFps;
    state.counters["memcpy_eff"] = median(memcpyEff);
    state.counters["eff_gap"] = median(memcpyEff) - median(eff);
    state.counters["x_memcpy"] = memcpyFps / fps;
    state.counters["cpu_us"] = together.cpuPerFrame() * 1e6;
    state.counters["cpu_us_1"] = cpuAlone(together, alone1) * 1e6;
    state.counters["cpu_ratio"] = median(cpuRatio);
    state.counters["memcpy_cpu_ratio"] = median(memcpyCpuRatio);
    state.SetItemsProcessed(static_cast<int64_t>(together.total()));
}

const bool g_registered = [] {
    const SessionKind kinds[] = {SessionKind::NvidiaH264Encoder, SessionKind::IntelH264Encoder,
                                 SessionKind::NvidiaHevcEncoder, SessionKind::IntelHevcEncoder,
                                 SessionKind::NvidiaDecoder,     SessionKind::IntelDecoder};
    // A conferencing mix: one encoder of each kind for the outgoing streams,
    // four decoders of each vendor for the remote peers.
    const std::vector<SessionKind> mixed{SessionKind::NvidiaH264Encoder, SessionKind::IntelH264Encoder,
                                         SessionKind::NvidiaHevcEncoder, SessionKind::IntelHevcEncoder,
                                         SessionKind::NvidiaDecoder,     SessionKind::NvidiaDecoder,
                                         SessionKind::NvidiaDecoder,     SessionKind::NvidiaDecoder,
                                         SessionKind::IntelDecoder,      SessionKind::IntelDecoder,
                                         SessionKind::IntelDecoder,      SessionKind::IntelDecoder};
    auto add = [](const std::string& name, const bench::Resolution& res, std::vector<SessionKind> group) {
        benchmark::RegisterBenchmark(name.c_str(),
                                     [&res, group](benchmark::State& s) { runSessions(s, group, res); })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(kCycles);
    };
    for (const bench::Resolution& res : bench::kResolutions) {
        const std::string prefix = std::string("sessions/") + res.name + "/";
        for (SessionKind kind : kinds)
            for (int n : {1, 2, 4, 8})
                add(prefix + bench::sessionName(kind) + "/n:" + std::to_string(n), res,
                    std::vector<SessionKind>(static_cast<size_t>(n), kind));
        add(prefix + "mixed/n:" + std::to_string(mixed.size()), res, mixed);
    }
    return true;
}();

}  // namespace

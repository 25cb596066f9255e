// A fault sweep over a standard session: the session runs once cleanly, every
// vendor call it made is listed from the stand-ins' call logs, and then the
// session runs again once per listed call with that one call failing. The
// caller supplies the stand-ins (how to list their calls and make one fail),
// the reset between runs and the session itself, which reports its outcome
// and any problem it saw (a crash ends the test program, so none needs
// reporting). Usable by any back end's sweep.
//
// Threading: runs on the calling thread; the session may start its own.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace sweep {

// One vendor call of the clean run: the nth call (from 1) of entry in one
// stand-in.
struct CallSite {
    std::string library;
    std::string entry;
    int nth = 0;
};

// A stand-in whose calls are listed and failed.
struct StandIn {
    std::string library;
    // The entry names of every call since the last reset, in call order.
    std::function<std::vector<std::string>()> calls;
    // Makes the nth call of entry, counted from now, fail.
    std::function<void(const std::string& entry, int nth)> fail;
};

// What one run of the session gave.
struct Outcome {
    std::string summary;  // the results of the session's steps, for the table
    std::string problem;  // empty when the run ended cleanly
};

struct Row {
    CallSite site;
    Outcome outcome;
};

struct Report {
    Outcome clean;          // the run without failures
    std::vector<Row> rows;  // one per call site of the clean run
};

// Lists the call sites of the calls made since the last reset.
inline std::vector<CallSite> listCallSites(const std::vector<StandIn>& standIns) {
    std::vector<CallSite> sites;
    for (const StandIn& standIn : standIns) {
        std::map<std::string, int> seen;
        for (const std::string& entry : standIn.calls()) sites.push_back({standIn.library, entry, ++seen[entry]});
    }
    return sites;
}

// reset() puts every stand-in back to its start; session(site) runs the
// standard session with the call at site failing (null: nothing fails).
inline Report run(const std::vector<StandIn>& standIns, const std::function<void()>& reset,
                  const std::function<Outcome(const CallSite* failing)>& session) {
    Report report;
    reset();
    report.clean = session(nullptr);
    const std::vector<CallSite> sites = listCallSites(standIns);
    for (const CallSite& site : sites) {
        reset();
        for (const StandIn& standIn : standIns)
            if (standIn.library == site.library) standIn.fail(site.entry, site.nth);
        report.rows.push_back({site, session(&site)});
    }
    return report;
}

// The table of call sites and outcomes.
inline void print(std::ostream& out, const Report& report) {
    out << "clean run: " << report.clean.summary << "\n";
    for (const Row& row : report.rows) {
        out << row.site.library << " " << row.site.entry << " #" << row.site.nth << ": " << row.outcome.summary;
        if (!row.outcome.problem.empty()) out << "  PROBLEM: " << row.outcome.problem;
        out << "\n";
    }
}

}  // namespace sweep

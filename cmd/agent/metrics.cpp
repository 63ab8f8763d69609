#include "cmd/agent/metrics.h"

#include <cstdio>
#include <utility>

#include "internal/runner/run_slots.h"
#include "internal/sys/process_stats.h"

namespace qelva::agent {

namespace {

constexpr std::string_view kShellNames[Metrics::kShells] = {"bash", "powershell"};
constexpr std::string_view kStatusNames[Metrics::kStatuses] = {"success", "error", "timeout"};

// The validator lets only these through; anything else counts as the first.
std::size_t shellIndex(std::string_view shell) { return shell == "powershell" ? 1 : 0; }

std::size_t statusIndex(std::string_view status) {
    for (std::size_t i = 0; i < Metrics::kStatuses; ++i) {
        if (kStatusNames[i] == status) return i;
    }
    return 1;
}

constexpr auto relaxed = std::memory_order_relaxed;

// A label's value in the format's escaping: backslash, quote and line feed.
std::string labelValue(std::string_view value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Shortest text that reads back as the same double.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    // Prefer the short form when it is exact.
    char shorter[32];
    std::snprintf(shorter, sizeof shorter, "%g", value);
    return std::strtod(shorter, nullptr) == value ? shorter : text;
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += value;
    out += '\n';
}

std::string shellLabel(std::size_t shell) { return "shell=\"" + std::string(kShellNames[shell]) + "\""; }

}  // namespace

Metrics::Metrics(std::string_view version, std::shared_ptr<runner::RunSlots> slots) : slots_(std::move(slots)) {
    // "1.2.3 (abc123)": the version, and the commit in parentheses.
    const std::size_t open = version.find(" (");
    version_ = std::string(version.substr(0, open));
    if (open != std::string_view::npos && version.back() == ')') {
        commit_ = std::string(version.substr(open + 2, version.size() - open - 3));
    }
}

void Metrics::RunStarted(std::string_view shell) {
    shells_[shellIndex(shell)].started.fetch_add(1, relaxed);
    inProgress_.fetch_add(1, relaxed);
}

void Metrics::RunFinished(std::string_view shell, std::string_view status, std::chrono::steady_clock::duration took,
                          std::uint64_t keptBytes, std::uint64_t droppedBytes) {
    PerShell& counts = shells_[shellIndex(shell)];
    counts.finished[statusIndex(status)].fetch_add(1, relaxed);
    const double seconds = std::chrono::duration<double>(took).count();
    std::size_t bucket = 0;
    while (bucket < kBucketCount && seconds > kBuckets[bucket]) ++bucket;
    counts.buckets[bucket].fetch_add(1, relaxed);
    counts.microseconds.fetch_add(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()), relaxed);
    inProgress_.fetch_sub(1, relaxed);
    keptBytes_.fetch_add(keptBytes, relaxed);
    droppedBytes_.fetch_add(droppedBytes, relaxed);
}

void Metrics::RunRefused() { refused_.fetch_add(1, relaxed); }

std::string Metrics::Text() const {
    std::string out;
    out.reserve(8192);

    family(out, "qelva_agent_build_info", "gauge", "The agent's version and the commit it was built from; always 1.");
    sample(out, "qelva_agent_build_info",
           "version=\"" + labelValue(version_) + "\",commit=\"" + labelValue(commit_) + "\"", "1");

    if (const Result<sys::ProcessStats> read = sys::ReadProcessStats()) {
        const sys::ProcessStats& stats = *read;
        family(out, "process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
        sample(out, "process_start_time_seconds", "", number(stats.startTimeSeconds));
        family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
        sample(out, "process_cpu_seconds_total", "", number(stats.cpuSeconds));
        family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        sample(out, "process_resident_memory_bytes", "", std::to_string(stats.residentBytes));
        family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
        sample(out, "process_virtual_memory_bytes", "", std::to_string(stats.virtualBytes));
        family(out, "process_open_fds", "gauge", "Number of open file descriptors (handles on Windows).");
        sample(out, "process_open_fds", "", std::to_string(stats.openDescriptors));
        if (stats.maxDescriptors) {
            family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
            sample(out, "process_max_fds", "", std::to_string(*stats.maxDescriptors));
        }
        family(out, "process_threads", "gauge", "Number of threads of the process.");
        sample(out, "process_threads", "", std::to_string(stats.threads));
    }

    family(out, "qelva_agent_runs_started_total", "counter", "Runs started, by shell.");
    for (std::size_t s = 0; s < kShells; ++s) {
        sample(out, "qelva_agent_runs_started_total", shellLabel(s), std::to_string(shells_[s].started.load(relaxed)));
    }
    family(out, "qelva_agent_runs_finished_total", "counter", "Runs finished, by shell and status.");
    for (std::size_t s = 0; s < kShells; ++s) {
        for (std::size_t st = 0; st < kStatuses; ++st) {
            sample(out, "qelva_agent_runs_finished_total",
                   shellLabel(s) + ",status=\"" + std::string(kStatusNames[st]) + "\"",
                   std::to_string(shells_[s].finished[st].load(relaxed)));
        }
    }
    family(out, "qelva_agent_runs_in_progress", "gauge", "Runs started and not yet finished.");
    sample(out, "qelva_agent_runs_in_progress", "", std::to_string(inProgress_.load(relaxed)));
    if (slots_) {
        family(out, "qelva_agent_runs_waiting", "gauge", "Runs waiting for a slot (QELVA_AGENT_MAX_RUNS).");
        sample(out, "qelva_agent_runs_waiting", "", std::to_string(slots_->waiting()));
        family(out, "qelva_agent_run_slots", "gauge", "Runs that may run at once (QELVA_AGENT_MAX_RUNS).");
        sample(out, "qelva_agent_run_slots", "", std::to_string(slots_->capacity()));
    }
    family(out, "qelva_agent_run_duration_seconds", "histogram", "How long finished runs took, by shell.");
    for (std::size_t s = 0; s < kShells; ++s) {
        const PerShell& counts = shells_[s];
        const std::string shell = shellLabel(s);
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b <= kBucketCount; ++b) {
            cumulative += counts.buckets[b].load(relaxed);
            const std::string le = b < kBucketCount ? number(kBuckets[b]) : std::string("+Inf");
            sample(out, "qelva_agent_run_duration_seconds_bucket", shell + ",le=\"" + le + "\"",
                   std::to_string(cumulative));
        }
        sample(out, "qelva_agent_run_duration_seconds_sum", shell,
               number(static_cast<double>(counts.microseconds.load(relaxed)) / 1e6));
        sample(out, "qelva_agent_run_duration_seconds_count", shell, std::to_string(cumulative));
    }
    family(out, "qelva_agent_runs_refused_total", "counter", "Scripts the script list refused.");
    sample(out, "qelva_agent_runs_refused_total", "", std::to_string(refused_.load(relaxed)));
    family(out, "qelva_agent_run_output_bytes_total", "counter",
           "Output bytes of finished runs, kept in the reply or dropped past the output limit.");
    sample(out, "qelva_agent_run_output_bytes_total", "outcome=\"kept\"", std::to_string(keptBytes_.load(relaxed)));
    sample(out, "qelva_agent_run_output_bytes_total", "outcome=\"dropped\"",
           std::to_string(droppedBytes_.load(relaxed)));
    return out;
}

}  // namespace qelva::agent

// The JSON records of the sandbox-analysis service: what the daemon reads
// from its answers and the analysis parameters it writes. Identifiers are
// always text, whether the service sends numbers or strings.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zx::tavrix {

struct sample_id_t {
    std::string value;
};
struct analysis_id_t {
    std::string value;
};
struct task_id_t {
    std::string value;
};

struct platform_t {
    std::string code;
    std::string name;
    std::string os_code;
};

struct format_t {
    std::string name;
    std::string group_name;
    std::vector<std::string> platforms;
};

struct sample_t {
    std::string id;
    std::string name;
    std::optional<std::string> format_name;
    std::optional<bool> is_x64;
    std::vector<std::string> platforms;
};

struct analysis_params_t {
    std::optional<std::uint32_t> sample_run_time;
    std::optional<std::string> format_name;
    std::vector<std::string> platforms;  // sorted, without duplicates
    std::optional<std::string> custom_cmd;
};

struct task_t {
    std::string id;
    std::string status;
    std::optional<std::string> platform_code;
    std::optional<double> maliciousness;
    std::optional<std::string> verdict;
    // Read only from the task endpoint's answer.
    std::optional<double> progress;
    nlohmann::json rules;  // any value, kept as sent; null when absent

    bool is_finished() const;
    bool is_failed() const;
    bool is_suspicious() const;
    bool is_malware() const;
};

struct analysis_t {
    std::string id;
    std::string sample_id;
    std::optional<std::string> format_name;
    std::vector<task_t> tasks;

    bool is_finished() const;
};

struct progress_report_t {
    std::string message;
    double progress = 100;
    std::optional<std::string> task_id;
};

// Readers: the JSON library's exceptions for missing keys and wrong types.
void from_json(const nlohmann::json& j, platform_t& out);
void from_json(const nlohmann::json& j, format_t& out);
void from_json(const nlohmann::json& j, sample_t& out);
// The five fields of a task inside an analysis.
void from_json(const nlohmann::json& j, task_t& out);
// All fields, as the task endpoint answers them.
task_t task_from_endpoint(const nlohmann::json& j);
void from_json(const nlohmann::json& j, analysis_t& out);
void from_json(const nlohmann::json& j, progress_report_t& out);

void to_json(nlohmann::json& j, const analysis_params_t& params);

// The explanation an unsuccessful answer's body carries: "message", else
// "error"; empty when the body is not JSON or holds neither as a string.
std::string error_details(const std::string& body);

}  // namespace zx::tavrix

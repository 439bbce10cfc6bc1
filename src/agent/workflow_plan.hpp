#pragma once
// The plan the model keeps of a running workflow with the tool `update_plan`: every call sends
// the whole list of steps with their statuses (and optionally the goal); an accepted list
// replaces the stored one, the page is shown it through a "plan" progress event, and the model is
// told where it stands and what to do next. The turn loop rebuilds the plan of a resumed
// conversation from its stored calls with the same `validate_plan` and `store_plan`.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/turn.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace orvel {

inline constexpr std::size_t PLAN_MAX_STEPS = 30;
inline constexpr std::size_t PLAN_STEP_TITLE_MAX_CHARS = 200;
inline constexpr std::size_t PLAN_GOAL_MAX_CHARS = 400;
inline constexpr const char* UPDATE_PLAN_TOOL = "update_plan";
inline constexpr const char* NO_WORKFLOW_TEXT =
    "aucun workflow en cours : update_plan sert uniquement à suivre un workflow lancé.";

// What an accepted update_plan call asks for: the new goal (empty: keep the stored one) and the
// complete list of steps.
struct ValidatedPlan {
    std::string goal;
    std::vector<PlanStep> steps;

    bool operator==(const ValidatedPlan&) const = default;
};

// The text split on runs of Unicode white space, empty pieces dropped, joined by one space, then
// its first `max_chars` characters (no ellipsis).
std::string collapse_text(std::string_view text, std::size_t max_chars);

// The call's arguments checked rule by rule; the error is the text of the first rule broken.
Result<ValidatedPlan> validate_plan(const SortedJson& arguments);

// Replaces the stored steps (and the goal, when the new one is not empty) and recomputes
// `finished`.
void store_plan(WorkflowPlan& workflow, ValidatedPlan plan);

// The label of a status in the plan lines ("à faire", "en cours"...; "?" for anything else).
std::string_view plan_status_label(std::string_view status);

// "{i}. [{label}] {title}" per step, joined by line breaks; the empty text for no step.
std::string format_plan_lines(const std::vector<PlanStep>& steps);

// The compact JSON text {"finished","goal","steps":[{"status","title"}...],"title"} that the
// page's plan panel reads.
std::string plan_json(const WorkflowPlan& workflow);

// The update_plan tool: validates and stores the plan in `workflow` (none: no workflow runs),
// reports it with `progress("plan", plan_json)`, and answers the summary with its reminder.
// A refused call changes nothing and reports nothing.
Result<std::string> run_update_plan(std::optional<WorkflowPlan>& workflow, const SortedJson& arguments,
                                    const std::function<void(const std::string& stage, const std::string& detail)>& progress);

}  // namespace orvel

/*
 * Checks the step list sent by the model, stores it in the running workflow and answers with a
 * summary and the next thing to do. `run_update_plan` drives the sequence: `validate_plan` builds
 * a separate `ValidatedPlan`, `store_plan` moves it into the workflow, and only then are the
 * progress event and the answer made from the stored state. Because nothing is stored before
 * validation has passed, a refused call leaves the earlier plan intact.
 */
#include "agent/workflow_plan.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace orvel {

namespace {

// These words are also spelled out in `is_settled`, `reminder`, `plan_status_label` and the
// refusal text of `validate_plan`, so a new status has to be added there too.
constexpr std::array<std::string_view, 5> PLAN_STATUSES = {"pending", "in_progress", "done", "blocked", "skipped"};

constexpr const char* STEPS_TEXT = "steps doit être la liste non vide des étapes, chacune { title, status }.";
constexpr const char* ONE_IN_PROGRESS_TEXT = "Une seule étape peut être in_progress à la fois : corrige le plan.";

constexpr const char* FINISHED_REMINDER =
    "Toutes les étapes sont faites : vérifie que le « Résultat attendu » du workflow est atteint, puis donne ta "
    "réponse finale.";
constexpr const char* NOTHING_IN_PROGRESS_REMINDER =
    "Aucune étape n'est en cours : passe la prochaine étape à faire en in_progress avant d'agir.";
constexpr const char* BLOCKED_REMINDER =
    "Une étape est bloquée : pose ta question à l'utilisateur et arrête-toi en attendant sa réponse.";
constexpr const char* IN_PROGRESS_REMINDER = "Poursuis avec l'étape en cours.";

bool is_plan_status(std::string_view status) {
    return std::find(PLAN_STATUSES.begin(), PLAN_STATUSES.end(), status) != PLAN_STATUSES.end();
}

// A skipped step counts as finished work, both for `finished` and for the count in the summary; a
// blocked one does not.
bool is_settled(const PlanStep& step) { return step.status == "done" || step.status == "skipped"; }

bool has_status(const std::vector<PlanStep>& steps, std::string_view status) {
    return std::any_of(steps.begin(), steps.end(), [&](const PlanStep& step) { return step.status == status; });
}

// The pointer leads into `object` and holds only while that object lives unchanged.
const SortedJson* member(const SortedJson& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const std::string* text_member(const SortedJson& object, const char* key) {
    const SortedJson* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The order of the tests sets the priority. A plan may hold a blocked step beside one in progress,
// and the blocked one wins, so the model is told to ask the user and not to carry on.
std::string reminder(const WorkflowPlan& workflow) {
    if (workflow.finished) return FINISHED_REMINDER;
    if (!workflow.steps || workflow.steps->empty()) return NOTHING_IN_PROGRESS_REMINDER;
    if (has_status(*workflow.steps, "blocked")) return BLOCKED_REMINDER;
    if (has_status(*workflow.steps, "in_progress")) return IN_PROGRESS_REMINDER;
    return NOTHING_IN_PROGRESS_REMINDER;
}

}  // namespace

std::string collapse_text(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    bool pending_space = false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // ICU's `U8_NEXT` works with signed 32-bit offsets, hence the conversion.
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length && chars < max_chars;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            // A space is only noted here and written before the next visible character. Leading
            // white space is dropped because `out` is still empty, and trailing white space
            // because no character follows.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out += ' ';
            pending_space = false;
            // The joining space counts towards the limit and may take the last place: "ab cd" cut
            // at 3 gives "ab " with its space.
            if (++chars == max_chars) break;
        }
        // An invalid sequence is one character, as U+FFFD.
        if (c >= 0)
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        else
            out += "\xEF\xBF\xBD";
        ++chars;
    }
    return out;
}

Result<ValidatedPlan> validate_plan(const SortedJson& arguments) {
    const SortedJson* steps = member(arguments, "steps");
    if (!steps || !steps->is_array() || steps->empty()) return fail(STEPS_TEXT);
    if (steps->size() > PLAN_MAX_STEPS)
        return fail("Au plus " + std::to_string(PLAN_MAX_STEPS) + " étapes : regroupe-les.");
    ValidatedPlan plan;
    std::size_t number = 0;
    for (const SortedJson& element : *steps) {
        const std::string prefix = "Étape " + std::to_string(++number) + " : ";
        const std::string* title = text_member(element, "title");
        // A missing title, one that is not a text and one made only of white space all end up
        // empty and get the same refusal.
        std::string collapsed = title ? collapse_text(*title, PLAN_STEP_TITLE_MAX_CHARS) : std::string();
        if (collapsed.empty()) return fail(prefix + "title manquant.");
        const std::string* status = text_member(element, "status");
        // The match is exact, so "Done" is refused.
        if (!status || !is_plan_status(*status))
            return fail(prefix + "status doit valoir pending, in_progress, done, blocked, skipped.");
        plan.steps.push_back({std::move(collapsed), *status});
    }
    auto in_progress = std::count_if(plan.steps.begin(), plan.steps.end(),
                                     [](const PlanStep& step) { return step.status == "in_progress"; });
    // No step in progress is accepted; the reminder then asks the model to start one.
    if (in_progress > 1) return fail(ONE_IN_PROGRESS_TEXT);
    // A goal that is missing or not a text is no error. It stays empty, which `store_plan` takes
    // as keeping the stored goal.
    if (const std::string* goal = text_member(arguments, "goal")) plan.goal = collapse_text(*goal, PLAN_GOAL_MAX_CHARS);
    return plan;
}

void store_plan(WorkflowPlan& workflow, ValidatedPlan plan) {
    if (!plan.goal.empty()) workflow.goal = std::move(plan.goal);
    // Computed before the steps are moved away. An empty list would count as finished, which
    // `validate_plan` prevents by refusing it. The flag can return to false when a later plan
    // reopens a step.
    workflow.finished = std::all_of(plan.steps.begin(), plan.steps.end(), is_settled);
    workflow.steps = std::move(plan.steps);
}

std::string_view plan_status_label(std::string_view status) {
    if (status == "pending") return "à faire";
    if (status == "in_progress") return "en cours";
    if (status == "done") return "fait";
    if (status == "blocked") return "bloqué";
    if (status == "skipped") return "abandonné";
    return "?";
}

// Two steps give, for example, "1. [fait] Lire" and "2. [en cours] Écrire", with no line break
// after the last.
std::string format_plan_lines(const std::vector<PlanStep>& steps) {
    std::string lines;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) lines += '\n';
        lines += std::to_string(i + 1) + ". [" + std::string(plan_status_label(steps[i].status)) + "] " + steps[i].title;
    }
    return lines;
}

std::string plan_json(const WorkflowPlan& workflow) {
    // Created as an array so that a workflow without a plan yields an empty list and not null.
    SortedJson steps = SortedJson::array();
    if (workflow.steps) {
        for (const PlanStep& step : *workflow.steps) steps.push_back({{"title", step.title}, {"status", step.status}});
    }
    return dump_json(SortedJson{
        {"title", workflow.title}, {"goal", workflow.goal}, {"steps", std::move(steps)}, {"finished", workflow.finished}});
}

Result<std::string> run_update_plan(std::optional<WorkflowPlan>& workflow, const SortedJson& arguments,
                                    const std::function<void(const std::string& stage, const std::string& detail)>& progress) {
    if (!workflow) return fail(NO_WORKFLOW_TEXT);
    auto plan = validate_plan(arguments);
    if (!plan.ok()) return fail("Plan refusé : " + plan.error());
    store_plan(*workflow, std::move(plan).value());
    // Sent after storing, because `plan_json` reads the workflow, including a goal kept from an
    // earlier call.
    if (progress) progress("plan", plan_json(*workflow));

    const std::vector<PlanStep>& steps = *workflow->steps;
    // With one step done, one skipped and one pending the summary says 2/3.
    const auto done = std::count_if(steps.begin(), steps.end(), is_settled);
    return "Plan enregistré (" + std::to_string(done) + "/" + std::to_string(steps.size()) + " étapes terminées).\n" +
           format_plan_lines(steps) + "\n\n" + reminder(*workflow);
}

}  // namespace orvel

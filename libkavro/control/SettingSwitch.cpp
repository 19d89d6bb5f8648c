/*
 * Brings a set of camera settings to their wanted values in two waits: first for the reads, then
 * for the writes they turn out to need. The promise returned at once is settled by whichever
 * callback finds the outcome.
 */
#include "control/SettingSwitch.h"

#include "foundation/Logging.h"

namespace libkavro {

std::shared_ptr<PromiseImpl<std::string>> switchSettings(const std::weak_ptr<SettingServiceImpl>& settings,
                                                         const std::shared_ptr<TaskImpl>& task,
                                                         std::vector<SettingTarget> targets, SettingSwitchTexts texts) {
    auto promise = std::make_shared<PromiseImpl<std::string>>();
    std::vector<std::shared_ptr<BasePromise>> reads;
    for (const auto& target : targets) reads.push_back(target.first);
    waitForPromises(std::move(reads), [promise, settings, task, targets = std::move(targets), texts] {
        const auto service = settings.lock();
        std::vector<std::shared_ptr<BasePromise>> writes;
        std::vector<std::shared_ptr<PromiseImpl<bool>>> written;
        for (const auto& [read, target] : targets) {
            // A read that failed or gave no value is skipped like one already on target, so it
            // can't fail the switch.
            if (!read->stored || !read->stored->succeeded || !read->stored->value ||
                read->stored->value->current == target)
                continue;
            // Asked only when a write is needed: with every setting in place, the switch succeeds
            // even if the service is gone.
            if (!service) {
                promise->fail(texts.failed);
                return;
            }
            // The same promise goes in both lists: `writes` is waited on, `written` keeps the type
            // whose result is read.
            written.push_back(service->setSettingPromise(target, task));
            writes.push_back(written.back());
            LogStream::trace(DefaultLogTag) << texts.prefix << "changing to " << target;
        }
        if (writes.empty()) {
            LogStream::trace(DefaultLogTag) << texts.prefix << texts.already;
            promise->succeed();
            return;
        }
        LogStream::debug(DefaultLogTag) << texts.prefix << texts.switching;
        waitForPromises(writes, [promise, written, texts] {
            for (const auto& write : written) {
                // One failed write fails the whole switch; writes that succeeded are not undone.
                if (!write->stored || !write->stored->succeeded) {
                    LogStream::error(DefaultLogTag) << texts.prefix << texts.failed;
                    promise->fail(texts.failed);
                    return;
                }
            }
            LogStream::debug(DefaultLogTag) << texts.prefix << texts.succeeded;
            promise->succeed();
        });
    });
    return promise;
}

} // namespace libkavro

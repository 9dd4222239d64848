// A run's latency on its own network: the queue rule and the holder, from
// before the first node starts until after the last one stopped, and at the
// end the account of what was held (delay/hold_account.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "delay/hold_account.h"
#include "delay/holder.h"
#include "delay/model.h"
#include "run/lives.h"
#include "run/scenario.h"

namespace palaver::lab {

// The queue the rule feeds in the nodes' own namespace.
constexpr int RunQueue = 1;

class LatencyRun {
public:
    ~LatencyRun();

    // Adds the queue rule and starts the holder over the slots' endpoints
    // with `model`. "" when the run's datagrams are held from now on, else
    // the reason (and nothing is left in place).
    std::string start(const std::vector<Slot>& slots, std::chrono::steady_clock::time_point zero,
                      std::shared_ptr<const delay::NetworkModel> model);
    // A holder for another network's nodes (palaver-lab-mpi's serving
    // ranks): the same over a holdDescription, the model rebuilt from it.
    std::string start(const std::string& description, std::chrono::steady_clock::time_point zero);
    bool started() const { return holder_ != nullptr; }
    // The holder's part of the overlay's activity, for the quiet rule: it
    // moves with every datagram taken and released, and at every look while
    // one is held, so that a datagram on its way keeps the overlay from
    // being quiet however long its delay.
    uint64_t activity();
    // A latency step's model, for the datagrams that reach the holder from now on.
    void setDelays(std::shared_ptr<const delay::NetworkModel> model);
    // The same by a change in run.json's words (changeText), applied to
    // the model this holder was started with. "" or why not.
    std::string change(const std::string& text);

    // Before the nodes stop: a holder that no longer holds (abandoned, or
    // stopped by an error) would keep the nodes' stop datagrams from them
    // too, so its counters are read now and the rule taken out.
    void beforeStop();
    // Once the nodes stopped: releases what is still held, reads the
    // counters, takes the rule out and stops the holder.
    delay::HoldFacts finish(double p99BoundMs);

private:
    // The fault drill PALAVER_LAB_DRILL_HOLDER_DIES_MS=MS: the holder is
    // abandoned MS after the run's zero, as if its thread had crashed, to
    // show how such a run is marked.
    void startDrill(std::chrono::steady_clock::time_point zero);
    void endDrill();

    std::string startOver(delay::NodeEndpoints endpoints, std::chrono::steady_clock::time_point zero);

    std::unique_ptr<delay::Holder> holder_;
    std::shared_ptr<const delay::NetworkModel> model_;
    uint64_t looksWhileHeld_ = 0;
    // The counters as beforeStop read them, when it had to.
    std::optional<delay::HoldFacts> early_;
    std::thread drill_;
    std::mutex drillMutex_;
    std::condition_variable drillWake_;
    bool drillOver_ = false;
};

// What a holder in another network needs, as text: the model as run.json
// records it (with every node's place), the groups' members, the seed and
// every node's endpoint.
std::string holdDescription(const Scenario& s, const delay::NetworkModel& model, const std::vector<Slot>& slots);
// A latency step's change as holdDescription's holders take it.
std::string changeText(const delay::LatencyChange& change);

// The accounts of several networks' holders (by rank) as one: their counts
// added, their records on the run's clock in arrival order, the first
// error of each kind named with its rank.
delay::HoldFacts mergeHolds(const std::vector<std::pair<int, delay::HoldFacts>>& networks);

}  // namespace palaver::lab

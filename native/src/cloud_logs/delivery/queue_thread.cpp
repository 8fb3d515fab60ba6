#include "cloud_logs/delivery/queue_thread.h"

#include <cstdio>
#include <utility>
#include <variant>

#include "base/standard_error.h"
#include "cloud_logs/delivery/queue.h"

namespace framewell::cloud_logs {
namespace {

template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// Events lost before they reached the queue go into its count; when that fails they stay
// in memory for the next command.
void store_losses(Queue& queue, std::atomic<std::uint64_t>& dropped) {
  std::uint64_t lost = dropped.exchange(0);
  if (lost == 0) return;
  if (!queue.add_dropped(lost)) dropped.fetch_add(lost);
}

void store(Queue& queue, const QueueCommand::Append& append, std::atomic<std::uint64_t>& dropped) {
  if (auto stored = queue.append(append.scope, append.event); !stored) {
    dropped.fetch_add(1);
    standard_error::print_line("Could not queue cloud log: {}", stored.error());
  }
}

void serve(Queue& queue, QueueCommand& command, std::atomic<std::uint64_t>& dropped) {
  std::visit(Overloaded{
                 [&](QueueCommand::Append& append) { store(queue, append, dropped); },
                 [&](QueueCommand::Batch& batch) {
                   batch.reply.set_value(queue.batch(batch.owner, batch.endpoint));
                 },
                 [&](QueueCommand::Acknowledge& acknowledge) {
                   acknowledge.reply.set_value(
                       queue.acknowledge(acknowledge.batch, acknowledge.accepted_ids));
                 },
             },
             command.command);
}

}  // namespace

void serve_queue(const std::filesystem::path& database, QueueChannel& commands,
                 std::atomic<std::uint64_t>& dropped, std::stop_token stop) {
  auto queue = Queue::open(database);
  if (!queue) {
    standard_error::print_line("Cloud log queue unavailable: {}", queue.error());
    // Nobody will serve the channel: later sends fail, and requests already in it break
    // their promises, so their senders learn the queue is gone.
    commands.close();
    while (commands.try_receive()) {
    }
    return;
  }
  while (auto command = commands.receive(stop)) {
    store_losses(*queue, dropped);
    serve(*queue, *command, dropped);
  }
  // Stopping: the events already handed over are stored; waiting requests are dropped.
  commands.close();
  while (auto command = commands.try_receive()) {
    if (auto* append = std::get_if<QueueCommand::Append>(&command->command))
      store(*queue, *append, dropped);
  }
  store_losses(*queue, dropped);
}

threads::Loop start_queue_thread(std::filesystem::path database,
                                 std::shared_ptr<QueueChannel> commands,
                                 std::shared_ptr<std::atomic<std::uint64_t>> dropped) {
  return threads::Loop::repeat(std::string(kQueueThreadName),
                               [database = std::move(database), commands = std::move(commands),
                                dropped = std::move(dropped)](std::stop_token stop) {
                                 serve_queue(database, *commands, *dropped, std::move(stop));
                                 return false;  // one round serves the thread's whole life
                               });
}

}  // namespace framewell::cloud_logs

// Where every worker of the backup service lives: (group, index) pairs written
// once by start-up, before any thread runs, and read without a lock by every
// thread that sends to them. Single threads are in group 0 and addressed as
// (0, index); a group of like threads as (group id, 0xFFFF).
// It lives in client/core, the vocabulary below every subsystem, so any
// thread's code may include it without depending on the service.
#pragma once
#include <cstdint>

namespace vantorel {

extern uint16_t localctrl_thread_id;
extern uint16_t loginmanager_thread_id;
extern uint16_t chunksync_thread_id;
extern uint16_t dirprocessor_thread_id;
extern uint16_t taskschedular_thread_id;
extern uint16_t dbprocessor_thread_id;
extern uint16_t tsrprocessor_thread_id;

extern uint16_t fileprocessor_group_id;
extern uint16_t chunkprocessor_group_id;
extern uint16_t nettransmitter_group_id;
extern uint16_t nettransmitter_group2_id;
extern uint16_t blockstore_group_id;  // 0xFFFF until the block-store group exists

}  // namespace vantorel

#include "PythonDispatcher.h"

#include <pthread.h>

#include <chrono>
#include <utility>

namespace py = pybind11;

namespace VortanPython {

namespace {

// How long the thread waits for a record before it looks at its stop request again; Stop
// also wakes it at once.
constexpr std::chrono::milliseconds kWaitSlice{100};

}  // namespace

PythonDispatcher::PythonDispatcher(const char* threadName, size_t capacity, size_t slotBytes, Deliver deliver)
    : mState(std::make_shared<State>(threadName, capacity, slotBytes, std::move(deliver))),
      mThread([state = mState] { Run(state); }) {}

PythonDispatcher::~PythonDispatcher() { Stop(); }

void PythonDispatcher::Stop() {
    mState->stop = true;
    mState->queue.Close();
    if (!mThread.joinable()) return;
    if (IsDispatcherThread()) {
        mThread.detach();
    } else {
        mThread.join();
    }
}

void PythonDispatcher::Run(const std::shared_ptr<State>& state) {
    pthread_setname_np(pthread_self(), state->name.c_str());
    // The thread keeps one Python thread state for its whole life and only takes and drops
    // the GIL around each delivery.
    const PyGILState_STATE gil = PyGILState_Ensure();
    PyThreadState* thread = PyEval_SaveThread();
    std::vector<uint8_t> record;
    while (!state->stop.load()) {
        if (!state->queue.TakeOldest(record, kWaitSlice)) continue;
        PyEval_RestoreThread(thread);
        try {
            if (!state->stop.load()) state->deliver(record);
        } catch (py::error_already_set& failure) {
            failure.discard_as_unraisable(state->name.c_str());
        } catch (const std::exception& failure) {
            PyErr_SetString(PyExc_RuntimeError, failure.what());
            PyErr_WriteUnraisable(nullptr);
        }
        thread = PyEval_SaveThread();
    }
    PyEval_RestoreThread(thread);
    PyGILState_Release(gil);
}

}  // namespace VortanPython

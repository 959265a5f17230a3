// Cost of the transaction observers' seam on a call that stays in this
// process, in one run:
//
//   BM_LocalBinderCall/0     a two-way call on a local binder through its
//                            IBinder, as a proxy's client call makes it (fresh
//                            parcels, token, one int32 each way); no observer
//                            installed: the seam is one relaxed load.
//   BM_LocalBinderCall/1     the same with one observer that does nothing:
//                            four events (the client's and the server's start
//                            and end), each with a clock reading.
//   BM_ProxyCall/0|1         the same through a BpHwBinder whose connection
//                            answers at once: the client side alone, two
//                            events.
//
// The seam's price is the /1 row minus the /0 row. Run with
// --benchmark_repetitions=N --benchmark_report_aggregates_only=true and
// compare medians.

#include <benchmark/benchmark.h>

#include <cstdint>

#include <hidl/TransactionObserver.h>
#include <hwbinder/Binder.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/Parcel.h>

namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::BHwBinder;
using ::android::hardware::BinderConnection;
using ::android::hardware::BpHwBinder;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
namespace details = ::android::hardware::details;

constexpr char kDescriptor[] = "vendor.bench.observe@1.0::IEcho";

class EchoBinder : public BHwBinder {
  protected:
    status_t onTransact(uint32_t, const Parcel& data, Parcel* reply, uint32_t, TransactCallback cb) override {
        if (!data.enforceInterface(kDescriptor)) return ::android::BAD_TYPE;
        int32_t v = 0;
        if (status_t err = data.readInt32(&v); err != OK) return err;
        if (status_t err = reply->writeInt32(v + 1); err != OK) return err;
        cb(*reply);
        return OK;
    }
};

class AnsweringConnection : public BinderConnection {
  public:
    status_t transact(uint64_t, uint32_t, const Parcel&, Parcel* reply, uint32_t) override {
        return reply->writeInt32(1);
    }
    void releaseHandle(uint64_t) override {}
};

class NoOpObserver : public details::TransactionObserver {
  public:
    void onTransaction(const details::CallEvent&, details::CallAction*) override {}
};

void callRepeatedly(benchmark::State& state, const sp<IBinder>& binder) {
    sp<details::TransactionObserver> observer;
    if (state.range(0) != 0) {
        observer = new NoOpObserver;
        details::addTransactionObserver(observer);
    }
    int32_t v = 0;
    for (auto _ : state) {
        Parcel data;
        Parcel reply;
        (void)data.writeInterfaceToken(kDescriptor);
        (void)data.writeInt32(v++);
        status_t status = binder->transact(1, data, &reply, 0);
        benchmark::DoNotOptimize(status);
    }
    if (observer != nullptr) details::removeTransactionObserver(observer);
    state.SetItemsProcessed(state.iterations());
}

void BM_LocalBinderCall(benchmark::State& state) { callRepeatedly(state, new EchoBinder); }
BENCHMARK(BM_LocalBinderCall)->Arg(0)->Arg(1)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_ProxyCall(benchmark::State& state) { callRepeatedly(state, new BpHwBinder(new AnsweringConnection, 1)); }
BENCHMARK(BM_ProxyCall)->Arg(0)->Arg(1)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();

#pragma once
// Where the data layer calls code of the layers above it, so that this library does not
// depend on them: one small interface per owner. The core installs its implementations once
// (install_data_seams in core/engine/CoreAssembly.cpp); tests install recording ones.
//
// A call that writes takes the caller's DBAccess, so it runs on the caller's connection and
// inside its transaction. The base classes are what runs while nothing is installed; each
// method says what that is.
//
// Thread-safety: install before other threads call the data layer, or while they cannot
// reach the seam; the installed pointers are read with acquire. An installed object must
// outlive its installation (install nullptr, the default, before deleting it).
class DBAccess;
class BusMessage;
struct DiscountRequest;

// The charging layer.
class ChargeSeam {
 public:
  virtual ~ChargeSeam() = default;
  // The charge of an account or link (a payment's zero charge, a dealer's share). None
  // installed: throws OBX::DBAGlukError.
  virtual void make_abstract_discount(DBAccess& dba, DiscountRequest& req, bool without_tax);
  // The burn of a timed payment's unconsumed rest. None installed: throws OBX::DBAGlukError.
  virtual void discount_payment_burn(DBAccess& dba, int account_id, double amount);
};

// The aggregation tables.
class AggregationSeam {
 public:
  virtual ~AggregationSeam() = default;
  // The fill's last step, with the cache mask held: create the tables, or reload them in place
  // (function modules keep pointers to them). None: nothing.
  virtual void fill(DBAccess& dba);
  // After the fill's checks. None: nothing.
  virtual void after_fill(DBAccess& dba);
  // The data module's shutdown: the tables go. None: nothing.
  virtual void destroy();

  // The customer aggregates (a timed payment owns one). None: every aggregate exists,
  // creating one gives id 0, and the others change nothing and read 0.
  virtual bool cust_agg_exists(int custagg_id);
  virtual int create_cust_agg(DBAccess& dba, int account_id, int exp_date);
  virtual void set_cust_agg_exp_date(DBAccess& dba, int custagg_id, int exp_date);
  // The aggregate's discounted sum; delete also removes it. A missing one throws.
  virtual double delete_cust_agg(DBAccess& dba, int custagg_id);
  virtual double get_cust_agg(DBAccess& dba, int custagg_id);

  // A link deletion empties the sums of what goes. None: nothing.
  virtual void reset_once(DBAccess& dba, int account_id);
  virtual void reset_periodic(DBAccess& dba, int slink_id);
  virtual void reset_iptraffic(DBAccess& dba, int slink_id);
  virtual void reset_hotspot(DBAccess& dba, int slink_id);
  virtual void reset_telephony(DBAccess& dba, int slink_id);
};

// The bus and its modules.
class BusSeam {
 public:
  virtual ~BusSeam() = default;
  // A block message (codes 16-19, 38, 39) or a funds re-check (37) for the bus's normal
  // queue: 0, or an errno value and nothing queued. None: EINVAL.
  virtual int post_block(int code, int user_id, int account_id, int slink_id, int block_type, int unabon,
                         int unprepay);
  // Any message for the normal queue; on 0 the bus owns it, otherwise the caller still does.
  // None: EINVAL.
  virtual int post(BusMessage* msg);
  // A change moved a timed event: the scheduler rebuilds its queue. None: nothing.
  virtual void rehash_periodic();
  // The flow classification's aggregates of the link (0: of every link), charged now on
  // dba; a link deletion, a re-fill and a period close call it first, with the cache mask
  // held. Inside dba's transaction, its rollback makes them pending again. Throws when a
  // charge fails. None: nothing is pending.
  virtual void charge_pending_traffic(DBAccess& dba, int slink_id);
};

// The clock and the sleep of block windows, charges and link deletion. None: time() and
// sleep().
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int now();
  virtual void sleep_seconds(int seconds);
};

// The installed seams; never null (the base class while none is installed). Not owned.
struct DataSeams {
  static ChargeSeam& charge();
  static AggregationSeam& aggregation();
  static BusSeam& bus();
  static Clock& clock();

  // nullptr puts the base class back.
  static void install(ChargeSeam* seam);
  static void install(AggregationSeam* seam);
  static void install(BusSeam* seam);
  static void install(Clock* seam);
  // Every seam back to its base class (tests, between cases).
  static void reset();
};

-- The ledger's ids and the columns that hold them become BIGINT (64-bit). Each MODIFY states
-- the column as sql/schema.sql has it, so running this again changes nothing.

ALTER TABLE discount_transactions_all
  MODIFY id BIGINT NOT NULL AUTO_INCREMENT,
  MODIFY dealer_transaction_id BIGINT NOT NULL DEFAULT 0;

ALTER TABLE discount_transactions_iptraffic_all
  MODIFY id BIGINT NOT NULL DEFAULT 0;

ALTER TABLE payment_transactions
  MODIFY id BIGINT NOT NULL AUTO_INCREMENT,
  MODIFY discount_transaction_id BIGINT NOT NULL DEFAULT 0,
  MODIFY dealer_transaction_id BIGINT NOT NULL DEFAULT 0;

ALTER TABLE credits
  MODIFY payment_trans_id BIGINT NOT NULL DEFAULT 0;

ALTER TABLE payments_timed
  MODIFY payment_trans_id BIGINT NOT NULL DEFAULT 0;

ALTER TABLE invoices
  MODIFY payment_transaction_id BIGINT NOT NULL DEFAULT 0;

ALTER TABLE special_transactions
  MODIFY id BIGINT NOT NULL AUTO_INCREMENT,
  MODIFY discount_transaction_id BIGINT NOT NULL DEFAULT 0,
  MODIFY dealer_transaction_id BIGINT NOT NULL DEFAULT 0,
  MODIFY payment_transaction_id BIGINT NOT NULL DEFAULT 0;

ALTER TABLE dealer_transactions
  MODIFY id BIGINT NOT NULL AUTO_INCREMENT,
  MODIFY discount_transaction_id BIGINT NOT NULL DEFAULT 0,
  MODIFY payment_transaction_id BIGINT NOT NULL DEFAULT 0;

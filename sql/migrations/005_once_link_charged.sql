-- Where a once fee stands, kept with its charge: 0 due, 1 charged (its invoice owed), 2
-- invoiced (the link's deletion owed). Safe to run again.

ALTER TABLE once_service_links ADD COLUMN IF NOT EXISTS charged INT NOT NULL DEFAULT 0 AFTER discount_date;

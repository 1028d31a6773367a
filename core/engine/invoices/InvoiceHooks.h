#pragma once
// Lets the charges of the data layer make invoices (DataSeams::invoices()): the periodic
// charge of an advance payer and the once charge call them through the seam.
void install_invoice_hooks();

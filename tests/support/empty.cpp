// Keeps the support library non-empty before the first shared fixture exists.

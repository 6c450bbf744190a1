// Replaced by the generated image table.

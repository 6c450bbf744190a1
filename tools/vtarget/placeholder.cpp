// Virtual target library (placeholder until its sources land).

// Test page script: shows that the hashed page script runs.
window.mainRan = true;

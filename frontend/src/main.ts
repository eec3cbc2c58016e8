import './style.css';
import { renderConsole } from './console';

const root = document.getElementById('root');
if (root) renderConsole(root);
